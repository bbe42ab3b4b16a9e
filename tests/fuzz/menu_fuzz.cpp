// The loader's menu scan over a disk image, through every reader as the
// loader mounts it: the entries directory below the root or /boot, every
// entry file read and parsed, loader.conf, the menu's order, with the
// console on the stand-in PC of tests/console.
#include "tests/console/standin.h"
#include "tests/fuzz/fuzz_image.h"

extern "C" {
#include "images/loader/core/menu.h"
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_image::sparse image;
    if (!fuzz_image::decode(data, size, &image))
        return 0;
    fuzz_image::fuzz_disk disk(image);
    fs_volume v{};
    if (fs_mount(&v, disk.disk()) != FS_OK)
        return 0;
    pc().reset();
    static menu m;
    if (menu_scan(&v, 1, &m) == 0 && (m.count < 1 || m.count > ENTRIES_MAX))
        __builtin_trap();
    return 0;
}
