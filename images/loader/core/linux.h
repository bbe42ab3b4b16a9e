/* Starting Linux through its x86 boot protocol (2.10 or later, bzImage). */
#ifndef KIT_LOADER_LINUX_H
#define KIT_LOADER_LINUX_H

#include "images/entries/entries.h"
#include "images/readers/fs.h"

/* Loads the entry's kernel and initrds (found by entry_file_open, prefix
 * being the entries root) and sets up the kernel's command line. 0 when the kernel is ready
 * to start; -1 after saying why on the console. */
int linux_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
               const char *cmdline);
/* Starts the kernel linux_load prepared. */
__attribute__((noreturn)) void linux_start(void);

#endif
