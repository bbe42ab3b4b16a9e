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

/* Before the entry at pos is loaded: when it is counted and has tries
 * left, one is taken (written to the ADV); the entry is marked as the one
 * started. Puts the path of its entry file on its volume ("/loader/
 * entries/NAME.conf", root in front) into path, or "" when the entry has
 * no counter. */
void boot_count_try(const struct menu *m, int pos, char *path, uint32_t size);

#endif
