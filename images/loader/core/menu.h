/* The boot entries found on the file system, and the menu over them. */
#ifndef KIT_LOADER_MENU_H
#define KIT_LOADER_MENU_H

#include "images/entries/entries.h"
#include "images/readers/fs.h"

struct menu {
    struct boot_entry *list;   /* in the order found */
    int order[ENTRIES_MAX];    /* menu order, indices into list */
    int count;
    struct loader_conf conf;
    const char *root;          /* the entries root: "" or "/boot" */
};

/* Reads loader/entries and loader/loader.conf below the file-system root
 * or below /boot. 0 when at least one entry is shown. */
int menu_scan(struct fs_volume *v, struct menu *m);

/* Shows the menu with def selected and the countdown (seconds; -1 none)
 * and returns the position chosen. *picked is set when a key chose it
 * rather than the countdown, *edited when the administrator edited the
 * command line, which is then in cmdline (size bytes). */
int menu_choose(const struct menu *m, int def, int timeout, char *cmdline, uint32_t size,
                int *picked, int *edited);

#endif
