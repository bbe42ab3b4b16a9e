// Tells the file-system kind of the target directory, finds the block device
// behind it, opens the device and proves that it is the directory's.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/io/unique_fd.h"

namespace {

// The device name found by the last search; it lives until the process
// ends, as the names handed out by open_device must.
std::string found_device_name;

bool is_directory(const char *path, struct stat *st)
{
    return stat(path, st) == 0 && S_ISDIR(st->st_mode);
}

// Why directory is none: missing (quintaro names the mkdir that makes it),
// or something else.
void say_not_directory(const char *directory)
{
    struct stat st;
    if (lstat(directory, &st) != 0 && errno == ENOENT) {
        fprintf(stderr, "%s: No such directory: %s", program_name, directory);
        if (strcmp(program_name, "quintaro") == 0)
            fprintf(stderr, " (make it first: mkdir -p %s)", directory);
        fputc('\n', stderr);
        return;
    }
    fprintf(stderr, "%s: Not a directory: %s\n", program_name, directory);
}

// The mount-information source: the entry's source is used only when it is
// a block device carrying the directory's device number.
std::optional<std::string> name_from_mountinfo(const char *directory, dev_t device_number)
{
    const mountinfo_entry *e = find_mountinfo_entry(directory);
    if (!e || e->source[0] != '/' || e->dev != device_number)
        return std::nullopt;
    struct stat st;
    if (stat(e->source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != e->dev)
        return std::nullopt;
    return e->source;
}

// The device's st_rdev must be the directory's st_dev; on btrfs the device's
// superblock must match the mounted file system instead.
bool device_matches_directory(const char *directory, int device_fd)
{
    unique_fd dir_fd{open(directory, O_RDONLY | O_DIRECTORY)};
    if (!dir_fd.valid())
        return false;
    struct stat dir_st;
    struct stat dev_st;
    struct statfs fs;
    if (fstat(dir_fd.get(), &dir_st) != 0 || fstat(device_fd, &dev_st) != 0 ||
        fstatfs(dir_fd.get(), &fs) != 0)
        return false;
    if (fs_kind == FS_BTRFS)
        return static_cast<unsigned long>(fs.f_type) == BTRFS_SUPER_MAGIC_VALUE &&
               btrfs_device_matches(dir_fd.get(), device_fd) == 0;
    return dev_st.st_rdev == dir_st.st_dev;
}

} // namespace

std::optional<std::string> find_device_name(const char *directory)
{
    struct stat st;
    if (!is_directory(directory, &st)) {
        say_not_directory(directory);
        return std::nullopt;
    }
    struct statfs fs;
    if (statfs(directory, &fs) != 0) {
        fprintf(stderr, "%s: statfs %s: %s\n", program_name, directory, strerror(errno));
        return std::nullopt;
    }

    std::optional<std::string> name;
    if (install_options.device)
        name = install_options.device;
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
        fprintf(stderr, "%s is device %s\n", directory, name->c_str());
    else
        fprintf(stderr, "%s: cannot find device for path %s\n", program_name, directory);
    return name;
}

namespace {

// open_device with the device opened with open_flags.
int open_device_with(const char *directory, struct stat *dir_status, const char **device_name_out,
                     int open_flags)
{
    if (dir_status && !is_directory(directory, dir_status)) {
        say_not_directory(directory);
        return -1;
    }
    struct statfs fs;
    if (statfs(directory, &fs) != 0) {
        fprintf(stderr, "%s: statfs %s: %s\n", program_name, directory, strerror(errno));
        return -1;
    }
    int kind = fs_kind_for_type(static_cast<unsigned long>(fs.f_type));
    if (kind == FS_NONE) {
        fprintf(stderr, "%s: not a fat, ntfs, ext2/3/4 or btrfs filesystem: %s\n", program_name,
                directory);
        return -1;
    }
    fs_kind = kind;

    std::optional<std::string> found = find_device_name(directory);
    if (!found)
        return -1;
    found_device_name = std::move(*found);
    const char *name = found_device_name.c_str();
    if (device_name_out)
        *device_name_out = name;

    unique_fd device{open(name, open_flags)};
    if (!device.valid()) {
        fprintf(stderr, "%s: cannot open device %s\n", program_name, name);
        return -1;
    }
    if (!device_matches_directory(directory, device.get())) {
        fprintf(stderr, "%s: path %s doesn't match device %s\n", program_name, directory, name);
        return -1;
    }
    return device.release();
}

} // namespace

int open_device(const char *directory, struct stat *dir_status, const char **device_name_out)
{
    return open_device_with(directory, dir_status, device_name_out, O_RDWR | O_SYNC);
}

int open_device_read_only(const char *directory, struct stat *dir_status,
                          const char **device_name_out)
{
    return open_device_with(directory, dir_status, device_name_out, O_RDONLY | O_CLOEXEC);
}
