// The loader's menu scan over a disk image, through every reader as the
// loader mounts it: the entries directory below the root or /boot, every
// entry file read and parsed, loader.conf, the menu's order, with the
// console on the stand-in PC of tests/console. Built once for each
// firmware (FUZZ_EFI: the UEFI build's rules and its several volumes).
#include <cstring>

#include "tests/console/standin.h"
#include "tests/fuzz/fuzz_image.h"

extern "C" {
#include "images/loader/core/menu.h"
}

#ifndef FUZZ_EFI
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
#else
// The UEFI build: the image as several volumes in a row (the second one
// left unmounted), so that every id is found again on a later volume and
// must be shown once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_image::sparse image;
    if (!size || !fuzz_image::decode(data, size, &image))
        return 0;
    const int n = 2 + data[size - 1] % 3;
    fuzz_image::fuzz_disk disk(image);
    fs_volume v[4]{};
    for (int i = 0; i < n; ++i)
        if (i != 1 && fs_mount(&v[i], disk.disk()) != FS_OK)
            return 0;
    pc().reset();
    static menu m;
    if (menu_scan(v, n, &m) != 0)
        return 0;
    if (m.count < 1 || m.count > ENTRIES_MAX)
        __builtin_trap();
    bool seen[ENTRIES_MAX] = {};
    for (int i = 0; i < m.count; ++i) {
        const int k = m.order[i];
        if (k < 0 || k >= m.count || seen[k] || m.from[k] >= n || m.from[k] == 1)
            __builtin_trap(); // not a permutation, or from a volume not there
        seen[k] = true;
        for (int j = 0; j < k; ++j)
            if (!strcmp(m.list[j].id, m.list[k].id))
                __builtin_trap(); // one id shown twice
    }
    return 0;
}
#endif
