/* Starting Linux through its x86 boot protocol (2.10 or later, bzImage). */
#ifndef KIT_LOADER_LINUX_H
#define KIT_LOADER_LINUX_H

#include "images/entries/entries.h"
#include "images/readers/fs.h"

/* The longest command line the loader hands to any kernel, NUL included;
 * each kernel's own limit (its header's cmdline_size) may be lower. */
enum { LINUX_CMDLINE_MAX = 4096 };

/* Loads the entry's kernel and initrds (paths below prefix, the entries
 * root) and sets up the kernel's command line. The first keep bytes of
 * cmdline are the entry's (or the edited) line; what follows are boot-once
 * options, dropped with a word on the console when the whole is longer
 * than the kernel takes. 0 when the kernel is ready to start; -1 after
 * saying why on the console. */
int linux_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
               const char *cmdline, uint32_t keep);
/* Starts the kernel linux_load prepared. */
__attribute__((noreturn)) void linux_start(void);

#endif
