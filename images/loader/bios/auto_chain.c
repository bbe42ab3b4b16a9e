/* The automatic entries under the BIOS: none yet. */
#include "images/loader/core/auto_entries.h"

void firmware_auto_entries(struct fs_volume *v, int n, struct menu *m)
{
    (void)v;
    (void)n;
    (void)m;
}
