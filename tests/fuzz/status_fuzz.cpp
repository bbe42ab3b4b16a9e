// quintaro-status's scan of the boot entries (installer/status) over a
// disk image: the loader's readers and entry rules as the installer runs
// them, with a saved default and a boot-once command that name an entry.
#include "installer/status/status.h"
#include "tests/fuzz/fuzz_image.h"

namespace {
const fuzz_image::sparse *current;
}

// The device under the scan: the input image (the descriptor is not used).
int read_device(int, uint64_t sector, uint32_t count, void *buffer)
{
    if (sector >= current->total || count > current->total - sector)
        return 1;
    fuzz_image::read_bytes(*current, sector * fuzz_image::SECTOR, count * fuzz_image::SECTOR,
                           static_cast<uint8_t *>(buffer));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_image::sparse image;
    if (!fuzz_image::decode(data, size, &image))
        return 0;
    current = &image;
    adv_facts adv;
    adv.read = adv.has_once = adv.has_menu_save = true;
    adv.once = "debian rescue single";
    adv.menu_save = "arch";
    entries_facts out;
    scan_entries(-1, "", adv, &out);
    if (out.default_pos >= int(out.shown.size()) || out.once_pos >= int(out.shown.size()))
        __builtin_trap();
    return 0;
}
