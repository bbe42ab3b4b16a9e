// Tells the file-system kind of the target directory, finds the block device
// behind it, opens the device and proves that it is the directory's.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"

namespace {

bool is_directory(const char *path, struct stat *st)
{
    return stat(path, st) == 0 && S_ISDIR(st->st_mode);
}

// The mount-information source: the entry's source is used only when it is
// a block device carrying the directory's device number.
char *name_from_mountinfo(const char *directory, dev_t device_number)
{
    mountinfo_entry *e = find_mountinfo_entry(directory);
    if (!e || !e->source || e->source[0] != '/' || e->dev != device_number)
        return nullptr;
    struct stat st;
    if (stat(e->source, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != e->dev)
        return nullptr;
    return e->source;
}

// The device's st_rdev must be the directory's st_dev; on btrfs the device's
// superblock must match the mounted file system instead.
bool device_matches_directory(const char *directory, int device_fd)
{
    int dir_fd = open(directory, O_RDONLY | O_DIRECTORY);
    if (dir_fd < 0)
        return false;
    bool ok = false;
    struct stat dir_st;
    struct stat dev_st;
    struct statfs fs;
    if (fstat(dir_fd, &dir_st) == 0 && fstat(device_fd, &dev_st) == 0 && fstatfs(dir_fd, &fs) == 0) {
        if (fs_kind == FS_BTRFS)
            ok = static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC_VALUE &&
                 btrfs_device_matches(dir_fd, device_fd) == 0;
        else
            ok = dev_st.st_rdev == dir_st.st_dev;
    }
    close(dir_fd);
    return ok;
}

} // namespace

char *find_device_name(const char *directory)
{
    struct stat st;
    if (!is_directory(directory, &st)) {
        fprintf(stderr, "%s: Not a directory: %s\n", program_name, directory);
        return nullptr;
    }
    struct statfs fs;
    if (statfs(directory, &fs) != 0) {
        fprintf(stderr, "%s: statfs %s: %s\n", program_name, directory, strerror(errno));
        return nullptr;
    }

    char *name = const_cast<char *>(install_options.device);
    if (!name && fs_kind == FS_BTRFS)
        name = find_btrfs_device(directory);
    if (!name)
        name = name_from_mountinfo(directory, st.st_dev);
    if (!name)
        name = find_device_in_mount_table("/proc/mounts", st.st_dev);
    if (!name)
        name = find_device_in_mount_table("/etc/mtab", st.st_dev);
    if (!name)
        name = find_device_in_sysfs(st.st_dev);

    if (name)
        fprintf(stderr, "%s is device %s\n", directory, name);
    else
        fprintf(stderr, "%s: cannot find device for path %s\n", program_name, directory);
    return name;
}

int open_device(const char *directory, struct stat *dir_status, char **device_name_out)
{
    if (dir_status && !is_directory(directory, dir_status)) {
        fprintf(stderr, "%s: Not a directory: %s\n", program_name, directory);
        return -1;
    }
    struct statfs fs;
    if (statfs(directory, &fs) != 0) {
        fprintf(stderr, "%s: statfs %s: %s\n", program_name, directory, strerror(errno));
        return -1;
    }
    int kind = fs_kind_for_type(static_cast<unsigned long>(fs.f_type));
    if (kind == FS_NONE) {
        fprintf(stderr, "%s: not a fat, ntfs, ext2/3/4 or btrfs filesystem: %s\n",
                program_name, directory);
        return -1;
    }
    fs_kind = kind;

    char *name = find_device_name(directory);
    if (device_name_out && name)
        *device_name_out = name;
    if (!name)
        return -1;

    int device_fd = open(name, O_RDWR | O_SYNC);
    if (device_fd < 0) {
        fprintf(stderr, "%s: cannot open device %s\n", program_name, name);
        return -1;
    }
    if (!device_matches_directory(directory, device_fd)) {
        fprintf(stderr, "%s: path %s doesn't match device %s\n", program_name, directory, name);
        close(device_fd);
        return -1;
    }
    return device_fd;
}
