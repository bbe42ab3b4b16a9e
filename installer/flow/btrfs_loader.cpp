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
// ADV sectors, 126 and 127.
#include <sys/stat.h>

#include <cstdio>

#include "images/images.h"
#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/flow/flow.h"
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

} // namespace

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
