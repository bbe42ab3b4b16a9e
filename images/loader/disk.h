/* The disk the loader was started from, through the BIOS. Sector numbers
 * count from the start of the partition (the file system). */
#ifndef KIT_LOADER_DISK_H
#define KIT_LOADER_DISK_H

#include <stdint.h>

#include "images/readers/fs.h"

struct boot_info;
void disk_init(const struct boot_info *info);
int disk_read(uint64_t sector, uint32_t count, void *buf);
int disk_write(uint64_t sector, uint32_t count, const void *buf);
/* The disk as the file-system readers see it, with the btrfs subvolume
 * the installation is in ("" for the default one). */
struct fs_disk *disk_fs(const char *subvolume);

#endif
