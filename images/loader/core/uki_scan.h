/* Unified kernel images in the menu: found in /EFI/Linux, and the command
 * line they are started with. */
#ifndef KIT_LOADER_UKI_SCAN_H
#define KIT_LOADER_UKI_SCAN_H

#include "images/entries/uki.h"
#include "images/loader/core/menu.h"

/* Adds the images in /EFI/Linux of volume from (v) to the menu, after the
 * entries already there, with the duplicate rule of the entry files: an id
 * already in the menu is not shown again. Only on the volumes that may
 * hold them (under UEFI: the start partition, EFI system and extended boot
 * loader partitions). Returns how many were added. */
int uki_scan(struct fs_volume *v, int from, struct menu *m);

/* Reads the first UKI_HEAD_SIZE bytes of the open image f into head and
 * finds its sections (path names it in messages). 0, or -1 after saying
 * why on the console. */
int uki_read_layout(struct fs_volume *v, const struct fs_file *f, const char *path, uint8_t *head,
                    struct uki_layout *l);

/* Under Secure Boot, marks every image in the menu ENTRY_UKI_LOCKED. */
void uki_lock(struct menu *m);

/* Sets the load options of a unified kernel image started under UEFI: the
 * command line of the boot (cmdline) when the image's own is not locked,
 * none when it is (the signed image's command line holds). */
void uki_set_options(struct boot_entry *e, const char *cmdline);

#if defined(KIT_FIRMWARE_EFI)
/* What the UEFI side says of volume i: whether it may hold images, and
 * whether Secure Boot is on. */
int firmware_uki_volume(int i);
int firmware_secure_boot(void);
#endif

#endif
