/* Placeholder until the ntfs reader lands. */
#include "images/readers/fs.h"

int ntfs_mount(struct fs_volume *v, struct fs_disk *d)
{
    (void)v;
    (void)d;
    return FS_E_NOFS;
}
