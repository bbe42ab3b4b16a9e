// Device and file-system discovery: which file system holds the target
// directory, which block device is behind it, and the btrfs default
// subvolume.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "installer/discovery/fs_kind.h"

// The btrfs default subvolume's name, or empty.
extern char subvolume_name[256];

// Sets fs_kind, finds, opens (O_RDWR|O_SYNC) and validates the device behind
// directory. dir_status and device_name_out are optional; the name handed
// back stays valid until the process ends. Returns the descriptor, which the
// caller owns, or -1 after a message.
int open_device(const char *directory, struct stat *dir_status, const char **device_name_out);
// The same with the device opened read-only (O_RDONLY), for a run that
// only looks at an installation.
int open_device_read_only(const char *directory, struct stat *dir_status,
                          const char **device_name_out);

// The search step of open_device: tries --device, the btrfs ioctls, the
// mount information, /proc/mounts, /etc/mtab and sysfs in that order. Prints
// exactly one "is device" or "cannot find device" line once the directory
// has passed its own checks.
std::optional<std::string> find_device_name(const char *directory);

// Mount tables and sysfs: a device path, or none.
std::optional<std::string> find_device_in_mount_table(const char *table_path, dev_t device_number);
std::optional<std::string> find_device_in_sysfs(dev_t device_number);
// The same lookup with the sysfs block directory ("/sys/dev/block") and the
// device directory ("/dev") given.
std::optional<std::string> find_device_in_sysfs_under(const char *block_dir, const char *dev_dir,
                                                      dev_t device_number);

// Btrfs.
std::optional<std::string> find_btrfs_device(const char *directory);
int btrfs_device_matches(int fs_descriptor, int device_descriptor);
void find_default_subvolume(const char *mount_directory);

// Mount information ("/proc/self/mountinfo"), one entry per line.
struct mountinfo_entry {
    const mountinfo_entry *parent = nullptr; // entry whose mount_id is our parent_id, or null
    std::string root;
    std::string mount_point; // escapes decoded
    std::string fs_type;
    std::string source;
    std::string super_options;
    uint32_t mount_id = 0;
    uint32_t parent_id = 0;
    int32_t mount_point_len = 0; // length of mount_point, but 0 for "/"
    int32_t hidden = 0;          // 1 when a child is mounted on the same point
    dev_t dev = 0;
};

// The entries in file order. Entries never move once in a table, so parent
// links and names taken from them stay valid while the table lives.
using mountinfo_table = std::list<mountinfo_entry>;

// Size of the token buffer: a token of up to 32767 bytes and its NUL.
enum { MOUNTINFO_TOKEN_SIZE = 32768 };

// The process-wide table, built once by the first find_mountinfo_entry call.
extern mountinfo_table mountinfo_list;
extern bool mountinfo_parsed;

// Reads one token into buffer (MOUNTINFO_TOKEN_SIZE bytes). Returns its
// length and the blank, tab or newline that ended it in *ending; -1 at end of
// file or on a malformed escape; -2 when the token does not fit.
int read_mountinfo_token(FILE *stream, char *buffer, int *ending);

// Reads mountinfo lines from stream up to the end or the first malformed
// line, marks covered mounts, and returns them.
mountinfo_table parse_mountinfo_stream(FILE *stream);

// Builds mountinfo_list from "/proc/self/mountinfo" (empty if unreadable).
void parse_mountinfo();

// The visible mount on path's device with the longest mount point that
// contains path (resolved with realpath), or null.
const mountinfo_entry *find_mountinfo_entry(const char *path);
// The same lookup over a given table.
const mountinfo_entry *find_mountinfo_entry_in(const mountinfo_table &table, const char *path);
