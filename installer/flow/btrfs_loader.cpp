// The btrfs loader has no file to write beside the old one: its image lies
// in device sectors 1 to 72, rewritten in place. So that a power cut in the
// middle of that write still leaves a whole loader to boot, the new loader
// is first written into a second slot in btrfs's reserved first MiB and
// the boot sector pointed at it; only then is the image at sector 1
// rewritten and the boot sector pointed back. Every write goes through the
// device opened with O_SYNC, so each is on the disk (flushed from its
// cache) before the next begins:
//   1. the new image, patched for the second slot, and the ADV;
//   2. the boot sector naming the second slot (install_or_update);
//   3. the new image, patched for sector 1, over the old one;
//   4. the boot sector naming sector 1.
// A cut before 2 boots the old loader, from 2 to 4 the new one in the
// second slot, after 4 the new one at sector 1. Both images name the same
// ADV sectors, 126 and 127. The next run that writes finds a boot sector
// that names the second slot and does 3 and 4 with the image it finds
// there (recover_btrfs_second_slot).
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "images/images.h"
#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/flow/flow.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"
#include "installer/patch/patch.h"

namespace {

constexpr int64_t SECTOR_SIZE = 512;

// Patches loader_image and the boot-sector template for the image at
// device sector first; the directory, subvolume and geometry patched
// before stay.
void patch_for_slot(uint64_t first)
{
    uint64_t sectors[LOADER_FILE_SECTORS];
    btrfs_loader_sectors(first, sectors);
    patch_loader_image(sectors, LOADER_FILE_SECTORS, install_options.stupid,
                       install_options.raid_mode, nullptr, nullptr);
}

uint32_t image_sum(const std::vector<unsigned char> &image)
{
    uint32_t sum = 0;
    for (size_t w = 0; w + 4 <= image.size(); w += 4)
        sum += get_le32(image.data() + w);
    return sum;
}

// Whether image is a whole loader patched for the second slot: its patch
// area found, its extent table naming the slot's sectors and the ADV's,
// and its words adding up.
bool whole_second_slot_loader(const std::vector<unsigned char> &image, patch_layout *at)
{
    uint64_t recorded[LOADER_FILE_SECTORS];
    uint64_t slot[LOADER_FILE_SECTORS];
    btrfs_loader_sectors(BTRFS_SECOND_SLOT_SECTOR, slot);
    if (recorded_loader_sectors(image.data(), image.size(), recorded, at) != 0)
        return false;
    for (int i = 1; i < LOADER_FILE_SECTORS; ++i) {
        if (recorded[i] != slot[i])
            return false;
    }
    const unsigned char *area = image.data() + at->area;
    return get_le32(area + PA_IMAGE_WORDS) == image.size() / 4 &&
           image_sum(image) == PATCH_AREA_SIGNATURE;
}

// The loader image of the second slot patched for sector 1: its extent
// table and checksum.
void relocate_to_first_slot(std::vector<unsigned char> &image, const patch_layout &at)
{
    uint64_t sectors[LOADER_FILE_SECTORS];
    btrfs_loader_sectors(BTRFS_LOADER_SECTOR, sectors);
    build_sector_extents(sectors + 1, LOADER_FILE_SECTORS - 3, image.data() + at.extents,
                         static_cast<int>(at.extent_slots));
    unsigned char *checksum = image.data() + at.area + PA_IMAGE_CHECKSUM;
    put_le32(checksum, 0);
    put_le32(checksum, PATCH_AREA_SIGNATURE - image_sum(image));
}

} // namespace

int recover_btrfs_second_slot(const char *directory, int device_fd)
{
    uint64_t pointer = 0;
    if (kit_boot_sector_pointer(device_fd, &pointer) != 0 || pointer != BTRFS_SECOND_SLOT_SECTOR)
        return 0;
    std::vector<unsigned char> image(LOADER_IMAGE_SIZE);
    read_full(device_fd, image.data(), image.size(),
              static_cast<int64_t>(BTRFS_SECOND_SLOT_SECTOR) * SECTOR_SIZE);
    patch_layout at;
    if (!whole_second_slot_loader(image, &at))
        return 0;
    relocate_to_first_slot(image, at);
    write_full(device_fd, image.data(), image.size(),
               static_cast<int64_t>(BTRFS_LOADER_SECTOR) * SECTOR_SIZE);
    unsigned char boot[SECTOR_SIZE];
    read_full(device_fd, boot, sizeof boot, 0);
    put_le32(boot + at.boot_lba_low, static_cast<uint32_t>(BTRFS_LOADER_SECTOR));
    put_le32(boot + at.boot_lba_high, 0);
    write_full(device_fd, boot, sizeof boot, 0);
    fprintf(stderr,
            "%s: finished the update that was interrupted in %s (the boot sector named the "
            "loader's second slot)\n",
            program_name, directory);
    return 0;
}

int write_loader_btrfs(const char *directory, int device_fd, struct stat *file_status)
{
    // The whole image is written below, so the count is not needed.
    prepare_and_patch_loader(-1, directory, device_fd);
    patch_for_slot(BTRFS_SECOND_SLOT_SECTOR);
    write_full(device_fd, loader_image, loader_image_len,
               static_cast<int64_t>(BTRFS_SECOND_SLOT_SECTOR) * SECTOR_SIZE);
    write_full(device_fd, adv_block, ADV_BLOCK_SIZE, BTRFS_ADV_OFFSET);
    if (stat(directory, file_status) != 0) {
        perror(directory);
        return 1;
    }
    return 0;
}

int finish_btrfs_loader(int device_fd, const char *device_name)
{
    patch_for_slot(BTRFS_LOADER_SECTOR);
    write_full(device_fd, loader_image, loader_image_len,
               static_cast<int64_t>(BTRFS_LOADER_SECTOR) * SECTOR_SIZE);
    return check_and_write_boot_sector(device_fd, device_name);
}
