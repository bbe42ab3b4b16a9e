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
/* Reads absolute sector lba of any BIOS drive (d: its number, and how to
 * read it: extended reads or the CHS geometry; part_start is ignored)
 * into buf, 512 bytes. */
int disk_read_sector(const struct boot_info *d, uint64_t lba, void *buf);
/* How BIOS drive drive is read (extended reads or its CHS geometry), for
 * disk_read_sector; NULL when the BIOS knows neither. The result is
 * overwritten by the next call and by a chainload entry's start. */
const struct boot_info *chain_drive(uint8_t drive);
/* The disk as the file-system readers see it, with the btrfs subvolume
 * the installation is in ("" for the default one). */
struct fs_disk *disk_fs(const char *subvolume);

#endif
