/* Boot counting: an entry file named "ID+LEFT[-DONE].conf" may be started
 * LEFT more times before it counts as bad; after a good boot the system
 * renames it to "ID.conf". */
#ifndef KIT_LOADER_BOOT_COUNT_H
#define KIT_LOADER_BOOT_COUNT_H

#include "images/loader/core/menu.h"

/* After the entries are read: takes the tries the ADV holds off each
 * counted entry, orders the menu again (entries with no tries left last)
 * and drops the ADV's lines for entry files that are gone. */
void boot_count_apply(struct menu *m);

/* The entry to boot by default: def, unless it has no tries left and
 * another entry has. */
int boot_count_default(const struct menu *m, int def);

/* Before the entry at pos, read from volume v, is loaded: when it is
 * counted and has tries left, one is taken, by renaming its file where the
 * firmware can (firmware_rename), else in the ADV; the entry is marked in
 * the ADV as the one started. Puts the path of its entry file on its
 * volume ("/loader/entries/NAME.conf", root in front; the new name when
 * renamed) into path, or "" when the entry has no counter. */
void boot_count_try(const struct menu *m, int pos, struct fs_volume *v, char *path, uint32_t size);

/* Under UEFI: renames the file at path (from the root of v) to name, in
 * the same directory, writing it out; 0, or -1 when the firmware cannot. */
int firmware_rename(struct fs_volume *v, const char *path, const char *name);

#endif
