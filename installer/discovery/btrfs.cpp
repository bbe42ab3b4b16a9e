// Btrfs: the single device behind a mounted file system, the proof that an
// opened device holds that file system, and the default subvolume's name.
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "installer/discovery/discovery.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"

char subvolume_name[256];

static_assert(BTRFS_IOC_FS_INFO == 0x8400941F);
static_assert(BTRFS_IOC_DEV_INFO == 0xD000941E);
static_assert(BTRFS_IOC_TREE_SEARCH == 0xD0009411);
static_assert(sizeof(struct btrfs_ioctl_fs_info_args) == 1024);
static_assert(sizeof(struct btrfs_ioctl_dev_info_args) == 4096);
static_assert(sizeof(struct btrfs_ioctl_search_args) == 4096);
static_assert(sizeof(struct btrfs_ioctl_search_header) == 32);

namespace {

// The superblock copy on the device and the part of it that is checked.
constexpr int64_t SUPER_OFFSET = 65536;
constexpr uint64_t SUPER_CHECKED_LEN = 555;
constexpr size_t SUPER_FSID = 32;
constexpr size_t SUPER_MAGIC = 64;
constexpr size_t SUPER_NUM_DEVICES = 136;
constexpr size_t SUPER_DEV_ITEM_DEVID = 201;
constexpr size_t SUPER_DEV_ITEM_UUID = 267;
constexpr size_t SUPER_DEV_ITEM_FSID = 283;

constexpr uint64_t ROOT_TREE = 1;
constexpr uint64_t ROOT_TREE_DIR_OBJECTID = 6;
constexpr uint32_t DIR_ITEM_KEY = 84;
constexpr uint32_t ROOT_BACKREF_KEY = 144;
constexpr uint32_t SEARCH_ITEMS = 4096;
constexpr uint64_t ALL_ONES = ~0ULL;

// btrfs_dir_item and btrfs_root_ref payload fields.
constexpr size_t DIR_ITEM_TARGET = 0;
constexpr size_t DIR_ITEM_NAME_LEN = 27;
constexpr size_t DIR_ITEM_NAME = 30;
constexpr size_t ROOT_REF_NAME_LEN = 16;
constexpr size_t ROOT_REF_NAME = 18;

// Asks the kernel for the file system's one device. Fills fs and dev.
bool query_single_device(int fs_descriptor, struct btrfs_ioctl_fs_info_args *fs,
                         struct btrfs_ioctl_dev_info_args *dev)
{
    memset(fs, 0, sizeof *fs);
    if (ioctl(fs_descriptor, BTRFS_IOC_FS_INFO, fs) != 0 || fs->num_devices != 1)
        return false;
    memset(dev, 0, sizeof *dev);
    dev->devid = fs->max_id;
    if (ioctl(fs_descriptor, BTRFS_IOC_DEV_INFO, dev) != 0)
        return false;
    dev->path[sizeof dev->path - 1] = 0;
    return dev->path[0] == '/';
}

// One item of a tree-search result: its header fields and payload.
struct search_item {
    uint64_t objectid;
    uint64_t offset;
    uint32_t type;
    const unsigned char *payload;
    uint32_t len;
};

// Steps through the items of a search result; false when there are no more
// (or the next one would not lie inside the result buffer).
bool next_search_item(const struct btrfs_ioctl_search_args *args, uint32_t *index, size_t *offset,
                      search_item *item)
{
    if (*index >= args->key.nr_items)
        return false;
    const size_t header_len = sizeof(struct btrfs_ioctl_search_header);
    if (*offset + header_len > sizeof args->buf)
        return false;
    struct btrfs_ioctl_search_header header;
    memcpy(&header, args->buf + *offset, header_len);
    if (header.len > sizeof args->buf - *offset - header_len)
        return false;
    item->objectid = header.objectid;
    item->offset = header.offset;
    item->type = header.type;
    item->payload = reinterpret_cast<const unsigned char *>(args->buf) + *offset + header_len;
    item->len = header.len;
    *offset += header_len + header.len;
    ++*index;
    return true;
}

// A search of the root tree for items of one type with object ids from
// min_objectid to max_objectid, any offset and transaction.
void start_root_tree_search(struct btrfs_ioctl_search_args *args, uint64_t min_objectid,
                            uint64_t max_objectid, uint32_t type)
{
    memset(args, 0, sizeof *args);
    args->key.tree_id = ROOT_TREE;
    args->key.min_objectid = min_objectid;
    args->key.max_objectid = max_objectid;
    args->key.min_offset = 0;
    args->key.max_offset = ALL_ONES;
    args->key.min_transid = 0;
    args->key.max_transid = ALL_ONES;
    args->key.min_type = type;
    args->key.max_type = type;
}

// Looks up the "default" entry of the root tree directory. Returns 1 with
// the target subvolume id, 0 when there is none (or it points nowhere), -1
// when the search fails.
int find_default_id(int fd, struct btrfs_ioctl_search_args *args, uint64_t *id)
{
    start_root_tree_search(args, ROOT_TREE_DIR_OBJECTID, ROOT_TREE_DIR_OBJECTID, DIR_ITEM_KEY);
    args->key.nr_items = SEARCH_ITEMS;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, args) != 0)
        return -1;

    uint32_t index = 0;
    size_t offset = 0;
    search_item item;
    while (next_search_item(args, &index, &offset, &item)) {
        if (item.type != DIR_ITEM_KEY || item.len < DIR_ITEM_NAME)
            continue;
        uint16_t name_len = get_le16(item.payload + DIR_ITEM_NAME_LEN);
        if (name_len != 7 || item.len - DIR_ITEM_NAME < name_len ||
            memcmp(item.payload + DIR_ITEM_NAME, "default", 7) != 0)
            continue;
        *id = get_le64(item.payload + DIR_ITEM_TARGET);
        return *id == 0 ? 0 : 1;
    }
    return 0;
}

// Sets the search key's lower bound just past key (objectid, type, offset).
// Returns false when no key follows it.
bool resume_after(struct btrfs_ioctl_search_key *key, uint64_t objectid, uint32_t type,
                  uint64_t offset)
{
    if (offset != ALL_ONES) {
        key->min_objectid = objectid;
        key->min_type = type;
        key->min_offset = offset + 1;
    } else if (type < 255) {
        key->min_objectid = objectid;
        key->min_type = type + 1;
        key->min_offset = 0;
    } else if (objectid != ALL_ONES) {
        key->min_objectid = objectid + 1;
        key->min_type = 0;
        key->min_offset = 0;
    } else {
        return false;
    }
    return true;
}

// Looks up subvolume id's own name through its ROOT_BACKREF item. Returns
// -1 when a search fails, else 0 (subvolume_name set or left empty).
//
// A batch holds items of every type between the key bounds and ends where
// the result buffer is full, which may be between a subvolume's root item
// and its back reference; the next batch therefore starts right after the
// last item passed over, inside the same object id.
int find_subvolume_name(int fd, struct btrfs_ioctl_search_args *args, uint64_t id)
{
    start_root_tree_search(args, 0, ALL_ONES, ROOT_BACKREF_KEY);

    for (;;) {
        args->key.nr_items = SEARCH_ITEMS;
        if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, args) != 0)
            return -1;
        if (args->key.nr_items == 0)
            return 0;

        uint32_t index = 0;
        size_t offset = 0;
        search_item item;
        search_item last = {};
        bool passed_over = false;
        while (next_search_item(args, &index, &offset, &item)) {
            if (item.type == ROOT_BACKREF_KEY && item.objectid == id) {
                // A name that is absent, longer than the buffer or past the
                // item's end ends the lookup with no name.
                if (item.len < ROOT_REF_NAME)
                    return 0;
                uint16_t name_len = get_le16(item.payload + ROOT_REF_NAME_LEN);
                if (name_len >= sizeof subvolume_name || item.len - ROOT_REF_NAME < name_len)
                    return 0;
                memcpy(subvolume_name, item.payload + ROOT_REF_NAME, name_len);
                subvolume_name[name_len] = '\0';
                return 0;
            }
            last = item;
            passed_over = true;
        }
        // Past the subvolume's own items, or nothing readable: it has no
        // back reference (the top level has none).
        if (!passed_over || last.objectid > id)
            return 0;
        if (!resume_after(&args->key, last.objectid, last.type, last.offset))
            return 0;
    }
}

} // namespace

std::optional<std::string> find_btrfs_device(const char *directory)
{
    unique_fd fs_fd{open(directory, O_RDONLY)};
    if (!fs_fd.valid())
        return std::nullopt;
    struct btrfs_ioctl_fs_info_args fs_info;
    struct btrfs_ioctl_dev_info_args dev_info;
    if (!query_single_device(fs_fd.get(), &fs_info, &dev_info))
        return std::nullopt;
    const char *path = reinterpret_cast<const char *>(dev_info.path);
    unique_fd dev_fd{open(path, O_RDONLY)};
    if (!dev_fd.valid() || btrfs_device_matches(fs_fd.get(), dev_fd.get()) != 0)
        return std::nullopt;
    return std::string(path);
}

int btrfs_device_matches(int fs_descriptor, int device_descriptor)
{
    struct btrfs_ioctl_fs_info_args fs_info;
    struct btrfs_ioctl_dev_info_args dev_info;
    if (!query_single_device(fs_descriptor, &fs_info, &dev_info))
        return -1;

    unsigned char super[SUPER_CHECKED_LEN];
    read_full(device_descriptor, super, sizeof super, SUPER_OFFSET);

    if (memcmp(super + SUPER_FSID, fs_info.fsid, 16) != 0)
        return -1;
    if (memcmp(super + SUPER_MAGIC, "_BHRfS_M", 8) != 0)
        return -1;
    if (get_le64(super + SUPER_NUM_DEVICES) != 1)
        return -1;
    if (get_le64(super + SUPER_DEV_ITEM_DEVID) != dev_info.devid)
        return -1;
    if (memcmp(super + SUPER_DEV_ITEM_UUID, dev_info.uuid, 16) != 0)
        return -1;
    if (memcmp(super + SUPER_DEV_ITEM_FSID, fs_info.fsid, 16) != 0)
        return -1;
    return 0;
}

void find_default_subvolume(const char *mount_directory)
{
    subvolume_name[0] = '\0';
    struct stat st;
    if (stat(mount_directory, &st) != 0 || st.st_ino != 256 || !S_ISDIR(st.st_mode))
        return;
    unique_fd fd{open(mount_directory, O_RDONLY)};
    if (!fd.valid()) {
        fprintf(stderr, "ERROR: failed to open %s\n", mount_directory);
        return;
    }

    static struct btrfs_ioctl_search_args args;
    uint64_t id = 0;
    int found = find_default_id(fd.get(), &args, &id);
    if (found == 1 && find_subvolume_name(fd.get(), &args, id) != 0)
        found = -1;
    if (found < 0) {
        subvolume_name[0] = '\0';
        fprintf(stderr, "ERROR: can't perform the search\n");
    }
}
