// The last sources of the device search: a classic mount table, then the
// kernel's block-device names under /sys/dev/block.
#include <mntent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "installer/discovery/discovery.h"

namespace {

// Mount types accepted for each kind; "ntfs3" is the current kernel NTFS
// driver's name. A null-terminated list.
const char *const ext_types[] = {"ext2", "ext3", "ext4", "vfat", "fuseblk", "ntfs", "ntfs3", nullptr};
const char *const fat_types[] = {"vfat", "fuseblk", "ntfs", "ntfs3", nullptr};
const char *const ntfs_types[] = {"fuseblk", "ntfs", "ntfs3", nullptr};
const char *const btrfs_types[] = {"btrfs", nullptr};

const char *const *accepted_types(int kind)
{
    switch (kind) {
    case FS_EXT:
        return ext_types;
    case FS_FAT:
        return fat_types;
    case FS_NTFS:
        return ntfs_types;
    case FS_BTRFS:
        return btrfs_types;
    default:
        return nullptr;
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

char *find_device_in_mount_table(const char *table_path, dev_t device_number)
{
    const char *const *types = accepted_types(fs_kind);
    FILE *table = setmntent(table_path, "r");
    if (!table)
        return nullptr;
    char *name = nullptr;
    while (const struct mntent *m = getmntent(table)) {
        if (!types || !entry_accepted(m, types, device_number))
            continue;
        if (fs_kind == FS_BTRFS && subvolume_name[0] == '\0')
            find_default_subvolume(m->mnt_dir);
        name = strdup(m->mnt_fsname);
        break;
    }
    endmntent(table);
    return name;
}

char *find_device_in_sysfs(dev_t device_number)
{
    return find_device_in_sysfs_under("/sys/dev/block", "/dev", device_number);
}

char *find_device_in_sysfs_under(const char *block_dir, const char *dev_dir, dev_t device_number)
{
    char link_path[4096];
    int link_len = snprintf(link_path, sizeof link_path, "%s/%u:%u", block_dir,
                            major(device_number), minor(device_number));
    if (link_len < 0 || link_len >= static_cast<int>(sizeof link_path))
        return nullptr;
    char target[4096];
    ssize_t n = readlink(link_path, target, sizeof target);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof target))
        return nullptr;
    target[n] = '\0';

    // The kernel's name of the device; sysfs writes the "/" of nested names
    // as "!".
    const char *slash = strrchr(target, '/');
    const char *kernel_name = slash ? slash + 1 : target;
    size_t dir_len = strlen(dev_dir);
    size_t name_len = strlen(kernel_name);
    char *path = static_cast<char *>(malloc(dir_len + 1 + name_len + 1));
    if (!path)
        return nullptr;
    memcpy(path, dev_dir, dir_len);
    path[dir_len] = '/';
    for (size_t i = 0; i <= name_len; ++i)
        path[dir_len + 1 + i] = kernel_name[i] == '!' ? '/' : kernel_name[i];

    struct stat st;
    if (stat(path, &st) != 0 || st.st_rdev != device_number) {
        free(path);
        return nullptr;
    }
    return path;
}
