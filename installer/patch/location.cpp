// Where the loader has been put: the install directory below its file
// system's root, the device's size, geometry and partition start (into the
// boot sector's parameter fields), and the loader's sector list, all handed
// to the image patcher.
#include "installer/patch/patch.h"

#include <fcntl.h>
#include <linux/fd.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "images/images.h"
#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/discovery/fs_kind.h"
#include "installer/io/byte_order.h"
#include "installer/io/unique_fd.h"

namespace {

constexpr uint64_t SECTOR = 512;

// Boot-sector parameter fields (FAT parameter block names).
enum {
    BPB_BYTS_PER_SEC = 11,
    BPB_TOT_SEC16 = 19,
    BPB_SEC_PER_TRK = 24,
    BPB_NUM_HEADS = 26,
    BPB_HIDD_SEC = 28,
    BPB_TOT_SEC32 = 32,
};

struct floppy_size {
    uint64_t bytes;
    uint8_t heads;
    uint8_t sectors;
};

// Devices and image files whose exact size names a floppy format.
const floppy_size floppy_sizes[] = {
    {368640, 2, 9},   {737280, 2, 9},   {1228800, 2, 15}, {1474560, 2, 18},   {1720320, 2, 21},
    {1763328, 2, 21}, {2949120, 2, 36}, {3932160, 2, 48}, {126222336, 8, 32},
};

const floppy_size *find_floppy_size(uint64_t size)
{
    for (const floppy_size &f : floppy_sizes) {
        if (f.bytes == size)
            return &f;
    }
    return nullptr;
}

[[noreturn]] void fail_with(const char *context, int status)
{
    perror(context);
    exit(status);
}

uint64_t device_size(int device_fd)
{
    uint64_t bytes = 0;
    if (ioctl(device_fd, BLKGETSIZE64, &bytes) == 0)
        return bytes;
    unsigned long sectors = 0;
    if (ioctl(device_fd, BLKGETSIZE, &sectors) == 0)
        return static_cast<uint64_t>(sectors) * SECTOR;
    struct stat st;
    if (fstat(device_fd, &st) == 0 && st.st_size > 0)
        return static_cast<uint64_t>(st.st_size);
    return 0;
}

// Reads the "start" file of the device's sysfs entry, which only partitions
// have. Returns 1 and the value, or 0.
int read_sysfs_start(int device_fd, uint64_t *start)
{
    struct stat st;
    if (fstat(device_fd, &st) < 0)
        return 0;
    char path[128];
    int n = snprintf(path, sizeof path, "/sys/dev/block/%u:%u/start", major(st.st_rdev),
                     minor(st.st_rdev));
    if (n < 0 || n >= static_cast<int>(sizeof path))
        return 0;
    unique_stream f{fopen(path, "r")};
    if (!f)
        return 0;
    unsigned long value = 0;
    if (fscanf(f.get(), "%lu", &value) != 1)
        return 0;
    *start = value;
    return 1;
}

// Offset of a loop device into its backing file, in sectors. Returns 1 and
// the value, or 0 when the device is not a loop device.
int read_loop_offset(int device_fd, uint64_t *start)
{
    struct loop_info64 info64;
    memset(&info64, 0, sizeof info64);
    if (ioctl(device_fd, LOOP_GET_STATUS64, &info64) == 0) {
        *start = info64.lo_offset / SECTOR;
        return 1;
    }
    struct loop_info info;
    memset(&info, 0, sizeof info);
    if (ioctl(device_fd, LOOP_GET_STATUS, &info) == 0) {
        *start = static_cast<uint32_t>(info.lo_offset) / SECTOR;
        return 1;
    }
    return 0;
}

// Partition start: the loop offset and the sysfs start replace what the
// geometry gave. A partition of a loop device answers the loop request for
// its whole disk, so its own start is added to the loop's.
void apply_partition_start(int device_fd, uint64_t *start)
{
    uint64_t loop_start = 0;
    uint64_t partition_start = 0;
    int is_loop = read_loop_offset(device_fd, &loop_start);
    int is_partition = read_sysfs_start(device_fd, &partition_start);
    if (is_loop)
        *start = loop_start + (is_partition ? partition_start : 0);
    else if (is_partition)
        *start = partition_start;
}

void fill_boot_sector_fields(uint64_t size, uint32_t heads, uint32_t sectors, uint64_t start)
{
    uint64_t total = size / SECTOR;
    unsigned char *b = boot_sector_template;
    put_le16(b + BPB_BYTS_PER_SEC, static_cast<uint16_t>(SECTOR));
    put_le16(b + BPB_TOT_SEC16, total < 65536 ? static_cast<uint16_t>(total) : 0);
    put_le16(b + BPB_SEC_PER_TRK, static_cast<uint16_t>(sectors));
    put_le16(b + BPB_NUM_HEADS, static_cast<uint16_t>(heads));
    put_le32(b + BPB_HIDD_SEC, static_cast<uint32_t>(start));
    put_le32(b + BPB_TOT_SEC32, static_cast<uint32_t>(total));
}

} // namespace

int get_device_geometry(int device_fd, uint64_t size, device_geometry *geometry)
{
    int result = 0;
    memset(geometry, 0, sizeof *geometry);

    // A kernel answer with no heads or no sectors is no answer: the boot
    // sector divides by both.
    struct hd_geometry hd;
    memset(&hd, 0, sizeof hd);
    struct floppy_struct floppy;
    memset(&floppy, 0, sizeof floppy);
    const floppy_size *row = find_floppy_size(size);
    if (ioctl(device_fd, HDIO_GETGEO, &hd) == 0 && hd.heads && hd.sectors) {
        geometry->heads = hd.heads;
        geometry->sectors = hd.sectors;
        geometry->cylinders = hd.cylinders;
        geometry->start = hd.start;
    } else if (ioctl(device_fd, FDGETPRM, &floppy) == 0 && floppy.head && floppy.sect &&
               floppy.head <= UINT8_MAX && floppy.sect <= UINT8_MAX) {
        geometry->heads = static_cast<uint8_t>(floppy.head);
        geometry->sectors = static_cast<uint8_t>(floppy.sect);
        geometry->cylinders = static_cast<uint16_t>(floppy.track);
    } else if (row) {
        geometry->heads = row->heads;
        geometry->sectors = row->sectors;
    } else {
        geometry->heads = 64;
        geometry->sectors = 32;
        if (install_options.heads == 0 && install_options.sectors == 0) {
            fprintf(stderr,
                    "Warning: unable to obtain device geometry (defaulting to %d heads, %d "
                    "sectors)\n         (on hard disks, this is usually harmless.)\n",
                    64, 32);
            result = 1;
        }
    }

    apply_partition_start(device_fd, &geometry->start);
    return result;
}

uint64_t device_partition_start(int device_fd)
{
    uint64_t start = 0;
    struct hd_geometry hd;
    memset(&hd, 0, sizeof hd);
    if (ioctl(device_fd, HDIO_GETGEO, &hd) == 0 && hd.heads && hd.sectors)
        start = hd.start;
    apply_partition_start(device_fd, &start);
    return start;
}

const char *install_subdirectory(const char *resolved_path, dev_t device)
{
    const std::string resolved = resolved_path;
    for (size_t pos = resolved.size(); pos-- > 0;) {
        if (resolved[pos] != '/')
            continue;
        const std::string prefix = pos == 0 ? std::string("/") : resolved.substr(0, pos);
        struct stat st;
        if (lstat(prefix.c_str(), &st) < 0 || st.st_dev != device) {
            // Mounted at prefix + the component after this "/".
            const char *rest = strchr(resolved_path + pos + 1, '/');
            return rest ? rest : "/";
        }
    }
    return resolved_path;
}

void btrfs_loader_sectors(uint64_t first, uint64_t *sectors)
{
    for (int i = 0; i < LOADER_FILE_SECTORS - 2; ++i)
        sectors[i] = first + static_cast<uint64_t>(i);
    sectors[LOADER_FILE_SECTORS - 2] = 126;
    sectors[LOADER_FILE_SECTORS - 1] = 127;
}

int prepare_and_patch_loader(int loader_fd, const char *directory, int device_fd)
{
    struct stat dir_st;
    char resolved[PATH_MAX];
    if (!realpath(directory, resolved) || stat(directory, &dir_st) < 0)
        fail_with("accessing install directory", 255);

    struct stat resolved_st;
    if (lstat(resolved, &resolved_st) < 0 || resolved_st.st_dev != dir_st.st_dev ||
        resolved_st.st_ino != dir_st.st_ino)
        fail_with("realpath returned nonsense", 255);

    const char *subdirectory = install_subdirectory(resolved, dir_st.st_dev);

    uint64_t size = device_size(device_fd);
    device_geometry geometry;
    get_device_geometry(device_fd, size, &geometry);
    uint32_t heads = install_options.heads ? install_options.heads : geometry.heads;
    uint32_t sectors = install_options.sectors ? install_options.sectors : geometry.sectors;
    fill_boot_sector_fields(size, heads, sectors, geometry.start);

    uint64_t list[LOADER_FILE_SECTORS];
    if (fs_kind == FS_BTRFS) {
        btrfs_loader_sectors(BTRFS_LOADER_SECTOR, list);
    } else if (map_file_sectors(loader_fd, list, LOADER_FILE_SECTORS) < 0) {
        fail_with("bmap", 1);
    }

    return patch_loader_image(list, LOADER_FILE_SECTORS, install_options.stupid,
                              install_options.raid_mode, subdirectory, subvolume_name);
}
