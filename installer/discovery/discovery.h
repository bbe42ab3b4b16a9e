// Device and file-system discovery: which file system holds the target
// directory, which block device is behind it, and the btrfs default
// subvolume.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "installer/discovery/fs_kind.h"

// The btrfs default subvolume's name, or empty.
extern char subvolume_name[256];

// Sets fs_kind, finds, opens (O_RDWR|O_SYNC) and validates the device behind
// directory. dir_status and device_name_out are optional. Returns the
// descriptor or -1 after a message.
int open_device(const char *directory, struct stat *dir_status, char **device_name_out);

// The search step of open_device: tries --device, the btrfs ioctls, the
// mount information, /proc/mounts, /etc/mtab and sysfs in that order. Prints
// exactly one "is device" or "cannot find device" line once the directory
// has passed its own checks. The name is never freed.
char *find_device_name(const char *directory);

// Mount tables and sysfs.
char *find_device_in_mount_table(const char *table_path, dev_t device_number);
char *find_device_in_sysfs(dev_t device_number);
// The same lookup with the sysfs block directory ("/sys/dev/block") and the
// device directory ("/dev") given.
char *find_device_in_sysfs_under(const char *block_dir, const char *dev_dir, dev_t device_number);

// Btrfs.
char *find_btrfs_device(const char *directory);
int btrfs_device_matches(int fs_descriptor, int device_descriptor);
void find_default_subvolume(const char *mount_directory);

// Mount information ("/proc/self/mountinfo"), one entry per line.
struct mountinfo_entry {
    mountinfo_entry *next;
    mountinfo_entry *parent;   // entry whose mount_id is our parent_id, or null
    char *root;
    char *mount_point;         // escapes decoded
    char *fs_type;
    char *source;
    char *super_options;
    uint32_t mount_id;
    uint32_t parent_id;
    int32_t mount_point_len;   // strlen(mount_point), but 0 for "/"
    int32_t hidden;            // 1 when a child is mounted on the same point
    dev_t dev;
};

// Size of the token buffer: a token of up to 32767 bytes and its NUL.
enum { MOUNTINFO_TOKEN_SIZE = 32768 };

// The process-wide table, built once by the first find_mountinfo_entry call.
extern mountinfo_entry *mountinfo_list;
extern bool mountinfo_parsed;

// Reads one token into buffer (MOUNTINFO_TOKEN_SIZE bytes). Returns its
// length and the blank, tab or newline that ended it in *ending; -1 at end of
// file or on a malformed escape; -2 when the token does not fit.
int read_mountinfo_token(FILE *stream, char *buffer, int *ending);

// Reads mountinfo lines from stream up to the end or the first malformed
// line, marks covered mounts, and returns the new list (null when empty).
mountinfo_entry *parse_mountinfo_stream(FILE *stream);

// Builds mountinfo_list from "/proc/self/mountinfo" (empty if unreadable).
void parse_mountinfo();

// The visible mount on path's device with the longest mount point that
// contains path (resolved with realpath), or null.
mountinfo_entry *find_mountinfo_entry(const char *path);
// The same lookup over a given list.
mountinfo_entry *find_mountinfo_entry_in(mountinfo_entry *list, const char *path);

// Releases a list made by parse_mountinfo_stream (the process-wide table is
// kept until the program ends).
void free_mountinfo_list(mountinfo_entry *list);
