/* Starting Linux through its x86 boot protocol (2.10 or later, bzImage). */
#ifndef KIT_LOADER_LINUX_H
#define KIT_LOADER_LINUX_H

#include "images/entries/entries.h"
#include "images/readers/fs.h"

/* Loads the entry's kernel and initrds (paths below prefix, the entries
 * root) and starts the kernel with cmdline. Returns only on failure, after
 * saying why on the console. */
void linux_boot(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
                const char *cmdline);

#endif
