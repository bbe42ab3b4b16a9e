// The boot sector: prove that the file system fs_kind names starts on the
// device, then write the template over the parts of sector 0 that the file
// system leaves to us.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "images/images.h"
#include "installer/discovery/fs_kind.h"
#include "installer/flow/flow.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"

namespace {

constexpr uint16_t EXT_MAGIC = 0xEF53;
constexpr int64_t EXT_SUPERBLOCK_OFFSET = 1024;
constexpr size_t EXT_SUPERBLOCK_READ = 1024;
constexpr size_t EXT_MAGIC_OFFSET = 56;

constexpr int64_t BTRFS_SUPERBLOCK_OFFSET = 65536;
constexpr size_t BTRFS_SUPERBLOCK_READ = 555;
constexpr size_t BTRFS_MAGIC_OFFSET = 64;

constexpr size_t SECTOR_SIZE = 512;
constexpr size_t NAME_LEN = 8;

// True when the eight bytes at p equal one of the names, blanks included.
bool name_is_one_of(const unsigned char *p, const char *const *names, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (memcmp(p, names[i], NAME_LEN) == 0)
            return true;
    }
    return false;
}

bool probe_ext(int fd)
{
    unsigned char sb[EXT_SUPERBLOCK_READ];
    read_full(fd, sb, sizeof sb, EXT_SUPERBLOCK_OFFSET);
    return get_le16(sb + EXT_MAGIC_OFFSET) == EXT_MAGIC;
}

bool probe_btrfs(int fd)
{
    unsigned char sb[BTRFS_SUPERBLOCK_READ];
    read_full(fd, sb, sizeof sb, BTRFS_SUPERBLOCK_OFFSET);
    return memcmp(sb + BTRFS_MAGIC_OFFSET, "_BHRfS_M", NAME_LEN) == 0;
}

bool probe_fat(int fd)
{
    static const char *const fat16_names[] = {"FAT12   ", "FAT16   ", "FAT     "};
    static const char *const fat32_names[] = {"FAT32   "};
    unsigned char bs[SECTOR_SIZE];
    read_full(fd, bs, sizeof bs, 0);
    if (get_le16(bs + 14) == 0) // reserved sectors
        return false;
    if (bs[16] == 0) // number of FATs
        return false;
    return name_is_one_of(bs + 54, fat16_names, 3) || name_is_one_of(bs + 82, fat32_names, 1);
}

bool probe_ntfs(int fd)
{
    static const char *const ntfs_names[] = {"NTFS    ", "MSWIN4.0", "MSWIN4.1"};
    unsigned char bs[SECTOR_SIZE];
    read_full(fd, bs, sizeof bs, 0);
    // NTFS keeps these FAT parameter fields zero.
    if (get_le16(bs + 14) != 0 || bs[16] != 0 || get_le16(bs + 17) != 0 || get_le16(bs + 19) != 0 ||
        get_le16(bs + 22) != 0 || get_le32(bs + 32) != 0)
        return false;
    return name_is_one_of(bs + 3, ntfs_names, 3);
}

bool probe_superblock(int fd)
{
    switch (fs_kind) {
    case FS_EXT: return probe_ext(fd);
    case FS_BTRFS: return probe_btrfs(fd);
    case FS_FAT: return probe_fat(fd);
    case FS_NTFS: return probe_ntfs(fd);
    default: return false;
    }
}

// Template bytes [first, first + count) into the same bytes of sector.
void take_template_range(unsigned char *sector, size_t first, size_t count)
{
    memcpy(sector + first, boot_sector_template + first, count);
}

} // namespace

int check_and_write_boot_sector(int device_fd, const char *device_name)
{
    if (!probe_superblock(device_fd)) {
        fprintf(stderr, "no fat, ntfs, ext2/3/4 or btrfs superblock found on %s\n", device_name);
        return 1;
    }
    // The new sector is put together in memory and written in one piece: a
    // disk writes a sector whole or not at all, so a power cut never leaves
    // the new jump in front of the old boot code.
    unsigned char sector[SECTOR_SIZE];
    read_full(device_fd, sector, sizeof sector, 0);
    switch (fs_kind) {
    case FS_FAT:
        // The parameter block (11-89) and the signature (510-511) stay.
        take_template_range(sector, 0, 11);
        take_template_range(sector, 90, 420);
        fix_fat_hidden_sectors(device_fd, device_name, sector);
        break;
    case FS_NTFS:
        // The OEM name and parameter block (3-83) and the signature stay.
        take_template_range(sector, 0, 3);
        take_template_range(sector, 84, 426);
        break;
    default:
        take_template_range(sector, 0,
                            boot_sector_len < SECTOR_SIZE ? boot_sector_len : SECTOR_SIZE);
        break;
    }
    write_full(device_fd, sector, sizeof sector, 0);
    return 0;
}

int has_previous_boot_sector(int device_fd)
{
    unsigned char name[NAME_LEN];
    read_full(device_fd, name, sizeof name, 3);
    return memcmp(name, "TARVOKEN", NAME_LEN) == 0 || memcmp(name, "QUINTARO", NAME_LEN) == 0;
}
