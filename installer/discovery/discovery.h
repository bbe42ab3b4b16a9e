// Device and file-system discovery: which file system holds the target
// directory, which block device is behind it, and the btrfs default
// subvolume.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "installer/discovery/fs_kind.h"

// The btrfs default subvolume's name, or empty.
extern char subvolume_name[256];

// Sets fs_kind, finds, opens (O_RDWR|O_SYNC) and validates the device behind
// directory. dir_status and device_name_out are optional. Returns the
// descriptor or -1 after a message.
int open_device(const char *directory, struct stat *dir_status, char **device_name_out);

// Mount tables and sysfs.
char *find_device_in_mount_table(const char *table_path, dev_t device_number);
char *find_device_in_sysfs(dev_t device_number);

// Btrfs.
char *find_btrfs_device(const char *directory);
int btrfs_device_matches(int fs_descriptor, int device_descriptor);
void find_default_subvolume(const char *mount_directory);
