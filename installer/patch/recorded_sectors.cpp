// What a patched loader image records of where its loader file lies: the
// extent table (the image's sectors after the first) and the two ADV
// sectors. The first sector is recorded only in the boot sector.
#include "installer/patch/patch.h"

#include <cstring>

#include "installer/io/byte_order.h"

namespace {

constexpr size_t SECTOR = 512;

// The extent table's sectors, in table order, into sectors[1..]. The count
// of sectors it names, or -1 when it names more than fit.
int read_extent_table(const unsigned char *image, const patch_layout &at, uint64_t *sectors,
                      int wanted)
{
    int filled = 0;
    for (size_t k = 0; k < at.extent_slots; ++k) {
        const unsigned char *slot = image + at.extents + k * SECTOR_EXTENT_SIZE;
        uint16_t count = get_le16(slot + 8);
        if (count == 0)
            break;
        if (count > wanted - filled)
            return -1;
        uint64_t first = get_le64(slot);
        for (uint16_t i = 0; i < count; ++i)
            sectors[1 + filled++] = first + i;
    }
    return filled;
}

} // namespace

int recorded_loader_sectors(const unsigned char *image, size_t image_len, uint64_t *sectors,
                            patch_layout *layout)
{
    patch_layout &at = *layout;
    const char *problem = nullptr;
    if (find_patch_layout(image, image_len, SECTOR, &at, &problem) != 0)
        return -1;
    memset(sectors, 0, sizeof *sectors * LOADER_FILE_SECTORS);
    const int table_sectors = LOADER_FILE_SECTORS - 3;
    if (read_extent_table(image, at, sectors, table_sectors) != table_sectors)
        return 1;
    sectors[LOADER_FILE_SECTORS - 2] = get_le64(image + at.adv_sectors);
    sectors[LOADER_FILE_SECTORS - 1] = get_le64(image + at.adv_sectors + 8);
    return 0;
}
