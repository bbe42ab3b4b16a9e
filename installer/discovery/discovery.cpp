// Placeholder until discovery is built.
#include "installer/discovery/discovery.h"

char subvolume_name[256];
int open_device(const char *, struct stat *, char **) { return -1; }
char *find_device_in_mount_table(const char *, dev_t) { return nullptr; }
char *find_device_in_sysfs(dev_t) { return nullptr; }
char *find_btrfs_device(const char *) { return nullptr; }
int btrfs_device_matches(int, int) { return -1; }
void find_default_subvolume(const char *) {}
