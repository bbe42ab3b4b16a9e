/* Placeholder until the btrfs reader lands. */
#include "images/readers/fs.h"

int btrfs_mount(struct fs_volume *v, struct fs_disk *d)
{
    (void)v;
    (void)d;
    return FS_E_NOFS;
}
