/* Entries the loader makes by itself, from no entry file: other systems'
 * boot programs it finds and, under UEFI, the firmware's setup. Their ids
 * start with "auto-", so that boot-once, menu-save and the Boot Loader
 * Interface can name them like any other. */
#ifndef KIT_LOADER_AUTO_ENTRIES_H
#define KIT_LOADER_AUTO_ENTRIES_H

#include "images/loader/core/menu.h"

/* Adds the firmware's automatic entries to the menu (after the scan of
 * the n volumes v, loader.conf read): under UEFI auto-windows,
 * auto-efi-shell and auto-reboot-to-firmware-setup, under the BIOS the
 * boot sectors of other systems. */
void firmware_auto_entries(struct fs_volume *v, int n, struct menu *m);

/* A new entry at the menu's end, found on volume from: id and title set,
 * automatic ENTRY_AUTO_PROGRAM, everything else empty. NULL when the menu
 * already has that id (an entry file replaces an automatic entry) or is
 * full. */
struct boot_entry *menu_add_auto(struct menu *m, int from, const char *id, const char *title);

/* Puts the automatic entries after the others in the menu order, in the
 * order they were made. */
void menu_auto_last(struct menu *m);

/* Under UEFI: reboots into the firmware's setup; returns only when it
 * cannot, after saying why. */
void firmware_setup_start(void);

#endif
