/* The boot entries found on the file systems, and the menu over them. */
#ifndef KIT_LOADER_MENU_H
#define KIT_LOADER_MENU_H

#include "images/entries/entries.h"
#include "images/loader/core/firmware.h"
#include "images/readers/fs.h"

struct menu {
    struct boot_entry *list; /* in the order found */
    int order[ENTRIES_MAX];  /* menu order, indices into list */
    int count;
    struct loader_conf conf;
    uint8_t from[ENTRIES_MAX];          /* the volume each entry of list was read from */
    const char *root[FIRMWARE_VOLUMES]; /* each volume's entries root: "" or "/boot" */
};

/* Reads loader/entries below the file-system root or below /boot of each
 * of the n volumes in turn (those with ops), and loader/loader.conf beside the first
 * entries found. An entry whose id was already found on an earlier volume
 * is not shown. 0 when at least one entry is shown. */
int menu_scan(struct fs_volume *v, int n, struct menu *m);

/* Shows the menu with def selected and the countdown (seconds; -1 none)
 * and returns the position chosen. *picked is set when a key chose it
 * rather than the countdown, *edited when the administrator edited the
 * command line, which is then in cmdline (size bytes). */
int menu_choose(const struct menu *m, int def, int timeout, char *cmdline, uint32_t size,
                int *picked, int *edited);

#endif
