// The last sources of the device search: a classic mount table, then the
// kernel's block-device names under /sys/dev/block.
#include <mntent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "installer/discovery/discovery.h"

namespace {

// Mount types accepted for each kind; "ntfs3" is the current kernel NTFS
// driver's name. A null-terminated list.
const char *const ext_types[] = {"ext2",    "ext3", "ext4",  "vfat",
                                 "fuseblk", "ntfs", "ntfs3", nullptr};
const char *const fat_types[] = {"vfat", "fuseblk", "ntfs", "ntfs3", nullptr};
const char *const ntfs_types[] = {"fuseblk", "ntfs", "ntfs3", nullptr};
const char *const btrfs_types[] = {"btrfs", nullptr};

const char *const *accepted_types(int kind)
{
    switch (kind) {
    case FS_EXT: return ext_types;
    case FS_FAT: return fat_types;
    case FS_NTFS: return ntfs_types;
    case FS_BTRFS: return btrfs_types;
    default: return nullptr;
    }
}

bool type_listed(const char *const *types, const char *type)
{
    for (; *types; ++types) {
        if (strcmp(*types, type) == 0)
            return true;
    }
    return false;
}

struct table_closer {
    void operator()(FILE *table) const { endmntent(table); }
};

bool entry_accepted(const struct mntent *m, const char *const *types, dev_t device_number)
{
    if (!m->mnt_type || !m->mnt_fsname || !m->mnt_dir || !type_listed(types, m->mnt_type))
        return false;
    struct stat st;
    if (fs_kind == FS_BTRFS)
        return stat(m->mnt_dir, &st) == 0 && st.st_dev == device_number;
    return stat(m->mnt_fsname, &st) == 0 && st.st_rdev == device_number;
}

} // namespace

std::optional<std::string> find_device_in_mount_table(const char *table_path, dev_t device_number)
{
    const char *const *types = accepted_types(fs_kind);
    std::unique_ptr<FILE, table_closer> table{setmntent(table_path, "r")};
    if (!table)
        return std::nullopt;
    while (const struct mntent *m = getmntent(table.get())) {
        if (!types || !entry_accepted(m, types, device_number))
            continue;
        if (fs_kind == FS_BTRFS && subvolume_name[0] == '\0')
            find_default_subvolume(m->mnt_dir);
        return std::string(m->mnt_fsname);
    }
    return std::nullopt;
}

std::optional<std::string> find_device_in_sysfs(dev_t device_number)
{
    return find_device_in_sysfs_under("/sys/dev/block", "/dev", device_number);
}

std::optional<std::string> find_device_in_sysfs_under(const char *block_dir, const char *dev_dir,
                                                      dev_t device_number)
{
    char link_path[4096];
    int link_len = snprintf(link_path, sizeof link_path, "%s/%u:%u", block_dir,
                            major(device_number), minor(device_number));
    if (link_len < 0 || link_len >= static_cast<int>(sizeof link_path))
        return std::nullopt;
    char target[4096];
    ssize_t n = readlink(link_path, target, sizeof target);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof target))
        return std::nullopt;
    target[n] = '\0';

    // The kernel's name of the device; sysfs writes the "/" of nested names
    // as "!".
    const char *slash = strrchr(target, '/');
    const char *kernel_name = slash ? slash + 1 : target;
    std::string path = std::string(dev_dir) + "/" + kernel_name;
    std::replace(path.begin() + static_cast<std::ptrdiff_t>(strlen(dev_dir)) + 1, path.end(), '!',
                 '/');

    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_rdev != device_number)
        return std::nullopt;
    return path;
}
