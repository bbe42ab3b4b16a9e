// A FAT parameter block's hidden sectors (bytes 28-31) made the device's
// partition start. The boot sector adds that field to every sector it
// reads, so it must name where the partition starts. A file system made
// with mkfs.fat in a file and then copied into a partition says 0 there.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/flow/flow.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"
#include "installer/patch/patch.h"

namespace {

constexpr size_t SECTOR_SIZE = 512;
constexpr size_t HIDDEN_SECTORS = 28;
// The parameter block up to FAT32's drive number; the state byte after it
// is the mounted driver's.
constexpr size_t BPB_FIRST = 11, BPB_END = 65;
constexpr size_t FAT32_BACKUP_SECTOR = 50;
constexpr size_t SECTORS_PER_FAT16 = 22;

// FAT32's backup boot sector (its sector number at bytes 50-51; FAT12/16
// have none) gets the same field when it holds the same parameter block.
void fix_backup(int device_fd, const unsigned char *sector, uint32_t start)
{
    if (get_le16(sector + SECTORS_PER_FAT16) != 0)
        return;
    unsigned backup = get_le16(sector + FAT32_BACKUP_SECTOR);
    if (backup == 0 || backup == 0xFFFF || backup >= get_le16(sector + 14))
        return;
    unsigned char copy[SECTOR_SIZE];
    read_full(device_fd, copy, sizeof copy, static_cast<int64_t>(backup) * SECTOR_SIZE);
    if (memcmp(copy + BPB_FIRST, sector + BPB_FIRST, BPB_END - BPB_FIRST) != 0)
        return;
    put_le32(copy + HIDDEN_SECTORS, start);
    write_full(device_fd, copy, sizeof copy, static_cast<int64_t>(backup) * SECTOR_SIZE);
}

} // namespace

void fix_fat_hidden_sectors(int device_fd, const char *device_name, unsigned char *sector)
{
    const uint64_t start = device_partition_start(device_fd);
    const uint32_t hidden = get_le32(sector + HIDDEN_SECTORS);
    // A device that starts at 0 (a whole disk, a loop device over an image
    // that may yet be copied into a partition) keeps what the field says.
    if (start == 0 || start > UINT32_MAX || hidden == start)
        return;
    fix_backup(device_fd, sector, static_cast<uint32_t>(start));
    put_le32(sector + HIDDEN_SECTORS, static_cast<uint32_t>(start));
    fprintf(stderr,
            "%s: the FAT boot sector's partition start (hidden sectors) was %u; set to %llu, "
            "where %s starts\n",
            program_name, hidden, static_cast<unsigned long long>(start), device_name);
}
