// check_layout loader IMAGE | check_layout boot IMAGE: checks a built loader
// image or boot sector template against images/layout.h, the one source of
// the images' fixed layout, as the installer will read them: the size, the
// patch area (the first aligned word equal to its signature) and every
// field of the patch extension in the loader image; the loader-sector
// operands, the RAID patch point and the signature word in the boot sector.
// Prints what differs and exits 1, so that the build fails.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "images/layout.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t le16(const bytes &b, size_t at)
{
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

uint32_t le32(const bytes &b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

struct checker {
    const char *path;
    int failures = 0;

    void expect(const char *what, uint32_t got, uint32_t want)
    {
        if (got == want)
            return;
        fprintf(stderr, "check_layout: %s: %s is 0x%X, images/layout.h says 0x%X\n", path, what,
                got, want);
        ++failures;
    }
};

void check_loader(const bytes &image, checker &c)
{
    size_t area = 0;
    while (area + 4 <= image.size() && le32(image, area) != PATCH_AREA_SIGNATURE)
        area += 4;
    c.expect("the patch area's offset", static_cast<uint32_t>(area), PATCH_AREA_OFFSET);
    if (area != PATCH_AREA_OFFSET)
        return;
    c.expect("the boot signature", le32(image, area + PA_BOOT_SIGNATURE), LOADER_BOOT_SIGNATURE);
    c.expect("the sectors per read", le16(image, area + PA_MAX_SECTORS_PER_READ),
             MAX_EXTENT_SECTORS);
    c.expect("the extension offset", le16(image, area + PA_EXTENSION_OFFSET),
             PATCH_EXTENSION_OFFSET);
    static const struct {
        const char *name;
        size_t field;
        uint32_t value;
    } extension[] = {
        {"adv_sectors_offset", PX_ADV_SECTORS_OFFSET, LOADER_ADV_SECTORS_OFFSET},
        {"directory_offset", PX_DIRECTORY_OFFSET, INSTALL_DIRECTORY_OFFSET},
        {"directory_size", PX_DIRECTORY_SIZE, INSTALL_DIRECTORY_SIZE},
        {"subvolume_offset", PX_SUBVOLUME_OFFSET, INSTALL_SUBVOLUME_OFFSET},
        {"subvolume_size", PX_SUBVOLUME_SIZE, INSTALL_SUBVOLUME_SIZE},
        {"extents_offset", PX_EXTENTS_OFFSET, LOADER_EXTENTS_OFFSET},
        {"extent_slots", PX_EXTENT_SLOTS, LOADER_EXTENT_SLOTS},
        {"boot_lba_low_offset", PX_BOOT_LBA_LOW_OFFSET, BOOT_LBA_LOW_OFFSET},
        {"boot_lba_high_offset", PX_BOOT_LBA_HIGH_OFFSET, BOOT_LBA_HIGH_OFFSET},
        {"raid_patch_offset", PX_RAID_PATCH_OFFSET, BOOT_RAID_PATCH_OFFSET},
    };
    for (const auto &e : extension)
        c.expect(e.name, le16(image, PATCH_EXTENSION_OFFSET + e.field), e.value);
}

void check_boot(const bytes &sector, checker &c)
{
    c.expect("the loader sector's low placeholder", le32(sector, BOOT_LBA_LOW_OFFSET), 0xDEADBEEF);
    c.expect("the loader sector's high placeholder", le32(sector, BOOT_LBA_HIGH_OFFSET),
             0xFEEDFACE);
    c.expect("the RAID patch point", le16(sector, BOOT_RAID_PATCH_OFFSET), 0x16CD);
    c.expect("the boot signature", le16(sector, 510), 0xAA55);
}

} // namespace

int main(int argc, char **argv)
{
    std::string kind = argc == 3 ? argv[1] : "";
    if (kind != "loader" && kind != "boot") {
        fprintf(stderr, "usage: check_layout loader|boot IMAGE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        fprintf(stderr, "check_layout: cannot read %s\n", argv[2]);
        return 1;
    }
    bytes image(std::istreambuf_iterator<char>(in), {});
    checker c{argv[2]};
    size_t size = kind == "loader" ? LOADER_IMAGE_SIZE : 512;
    c.expect("the size", static_cast<uint32_t>(image.size()), static_cast<uint32_t>(size));
    if (image.size() == size) {
        if (kind == "loader")
            check_loader(image, c);
        else
            check_boot(image, c);
    }
    return c.failures ? 1 : 0;
}
