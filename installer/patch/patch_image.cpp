// Patching the loader image and the boot sector with the loader's sector
// list, the install directory, the btrfs subvolume and the image checksum.
// Every field is located through the image's patch area and its extension.
#include "installer/patch/patch.h"

#include <cstring>

#include "images/images.h"
#include "installer/io/io.h"
#include "installer/io/byte_order.h"

namespace {

constexpr size_t SECTOR = 512;

// area points into loader_image itself, so writes through it change the image in place; at holds
// offsets.
struct patch_targets {
    unsigned char *area;
    patch_layout at;
};

// Locates every patch target of the embedded images; a layout that does not
// fit is a build error.
void locate_targets(patch_targets *t)
{
    const char *problem = nullptr;
    if (find_patch_layout(loader_image, loader_image_len, boot_sector_len, &t->at, &problem) != 0)
        bail_out(problem);
    t->area = loader_image + t->at.area;
}

// Copies the terminating zero too and checks no bounds: callers first compare strlen + 1 with the
// field's size.
void copy_string(size_t offset, const char *text)
{
    memcpy(loader_image + offset, text, strlen(text) + 1);
}

} // namespace

namespace {

// Subtracting after the first test avoids the wrap that offset + length could suffer. With total
// 512, offset 510 takes length 2 but not 4.
bool fits(size_t offset, size_t length, size_t total)
{
    return offset <= total && length <= total - offset;
}

} // namespace

int find_patch_layout(const unsigned char *image, size_t image_len, size_t boot_len,
                      patch_layout *out, const char **problem)
{
    size_t area = 0;
    bool found = false;
    // Stopping PA_SIZE short of the end keeps every field of a matching area readable.
    for (size_t off = 0; off + PA_SIZE <= image_len; off += 4) {
        if (get_le32(image + off) == PATCH_AREA_SIGNATURE) {
            area = off;
            found = true;
            break;
        }
    }
    if (!found) {
        *problem = "No patch area in the loader image, build error!\n";
        return -1;
    }
    // The extension's offset counts from the image's start, not from the patch area, and is
    // checked before anything is read through it.
    size_t ext = get_le16(image + area + PA_EXTENSION_OFFSET);
    if (!fits(ext, PX_SIZE, image_len)) {
        *problem = "Patch extension outside the loader image, build error!\n";
        return -1;
    }
    const unsigned char *x = image + ext;
    patch_layout &t = *out;
    t.area = area;
    t.adv_sectors = get_le16(x + PX_ADV_SECTORS_OFFSET);
    t.directory = get_le16(x + PX_DIRECTORY_OFFSET);
    t.directory_size = get_le16(x + PX_DIRECTORY_SIZE);
    t.subvolume = get_le16(x + PX_SUBVOLUME_OFFSET);
    t.subvolume_size = get_le16(x + PX_SUBVOLUME_SIZE);
    t.extents = get_le16(x + PX_EXTENTS_OFFSET);
    t.extent_slots = get_le16(x + PX_EXTENT_SLOTS);
    t.boot_lba_low = get_le16(x + PX_BOOT_LBA_LOW_OFFSET);
    t.boot_lba_high = get_le16(x + PX_BOOT_LBA_HIGH_OFFSET);
    t.raid_patch = get_le16(x + PX_RAID_PATCH_OFFSET);

    // *out is already filled here, so after a -1 its offsets must not be used.
    bool inside = fits(t.adv_sectors, 16, image_len) &&
                  fits(t.directory, t.directory_size, image_len) &&
                  fits(t.subvolume, t.subvolume_size, image_len) &&
                  fits(t.extents, t.extent_slots * SECTOR_EXTENT_SIZE, image_len) &&
                  fits(t.boot_lba_low, 4, boot_len) && fits(t.boot_lba_high, 4, boot_len) &&
                  fits(t.raid_patch, 2, boot_len);
    if (!inside) {
        *problem = "Patch target outside the images, build error!\n";
        return -1;
    }
    return 0;
}

int build_sector_extents(const uint64_t *sectors, int count, unsigned char *table, int slots)
{
    // A negative count would become a huge size in the memset.
    if (slots < 0)
        return -1;
    memset(table, 0, static_cast<size_t>(slots) * SECTOR_EXTENT_SIZE);
    int used = 0;
    uint64_t first = 0;
    uint64_t length = 0;
    // Runs one step past the last sector to flush the open run. Sectors 10, 11, 12, 20 give the
    // extents (10, 3) and (20, 1); an empty list gives none.
    for (int i = 0; i <= count; ++i) {
        if (i < count && length > 0 && sectors[i] == first + length &&
            length + 1 <= MAX_EXTENT_SECTORS) {
            ++length;
            continue;
        }
        if (length > 0) {
            if (used >= slots)
                return -1;
            unsigned char *slot = table + static_cast<size_t>(used) * SECTOR_EXTENT_SIZE;
            put_le64(slot, first);
            put_le16(slot + 8, static_cast<uint16_t>(length));
            ++used;
        }
        if (i < count) {
            first = sectors[i];
            length = 1;
        }
    }
    return used;
}

int patch_loader_image(const uint64_t *sectors, int count, int stupid, int raid_mode,
                       const char *subdirectory, const char *subvolume)
{
    const size_t image_sectors = (loader_image_len + SECTOR - 1) / SECTOR;
    // Two ADV sectors follow the image: 36864 bytes make 72 sectors, so total is 74.
    const size_t total = image_sectors + 2;
    if (!sectors || count < 0 || static_cast<size_t>(count) < total)
        return -1;

    patch_targets t;
    locate_targets(&t);

    // The boot sector alone records the loader's first sector, as two 32-bit halves at separate
    // offsets.
    put_le32(boot_sector_template + t.at.boot_lba_low, static_cast<uint32_t>(sectors[0]));
    put_le32(boot_sector_template + t.at.boot_lba_high, static_cast<uint32_t>(sectors[0] >> 32));
    if (raid_mode)
        put_le16(boot_sector_template + t.at.raid_patch, 0x18CD); // INT 18h

    put_le16(t.area + PA_ADV_SECTOR_COUNT, 2);
    put_le32(t.area + PA_IMAGE_WORDS, static_cast<uint32_t>(loader_image_len / 4));
    put_le16(t.area + PA_IMAGE_SECTORS, static_cast<uint16_t>(image_sectors));
    if (stupid)
        put_le16(t.area + PA_MAX_SECTORS_PER_READ, 1);

    // Demands a slot for each sector, enough even when no two are adjacent, so the outcome doesn't
    // depend on how fragmented the file is.
    if (t.at.extent_slots < total)
        bail_out("Insufficient extent space, build error!\n");
    // Leaves out the first sector and the two ADV sectors: with total 74, the table covers
    // sectors[1] to sectors[71].
    if (build_sector_extents(sectors + 1, static_cast<int>(total - 3), loader_image + t.at.extents,
                             static_cast<int>(t.at.extent_slots)) < 0)
        bail_out("Insufficient extent space, build error!\n");

    put_le64(loader_image + t.at.adv_sectors, sectors[total - 2]);
    put_le64(loader_image + t.at.adv_sectors + 8, sectors[total - 1]);

    // A null string leaves the field as it is in the image; an empty one writes just the
    // terminator.
    if (subdirectory) {
        if (strlen(subdirectory) + 1 > t.at.directory_size)
            bail_out("Subdirectory path too long... aborting install!\n");
        copy_string(t.at.directory, subdirectory);
    }
    if (subvolume) {
        if (strlen(subvolume) + 1 > t.at.subvolume_size)
            bail_out("Subvol name too long... aborting install!\n");
        copy_string(t.at.subvolume, subvolume);
    }

    // The checksum goes last: it covers every change above.
    const size_t words = loader_image_len / 4;
    // The field must be zero while summing, or an old checksum would count. If the other words sum
    // to S, storing the signature minus S makes the whole image sum to the signature, modulo 2^32.
    put_le32(t.area + PA_IMAGE_CHECKSUM, 0);
    uint32_t sum = 0;
    for (size_t w = 0; w < words; ++w)
        sum += get_le32(loader_image + 4 * w);
    put_le32(t.area + PA_IMAGE_CHECKSUM, PATCH_AREA_SIGNATURE - sum);
    return static_cast<int>(words * 4);
}
