#include "installer/discovery/fs_kind.h"

int fs_kind = FS_NONE;

int fs_kind_for_type(unsigned long f_type)
{
    switch (f_type) {
    case EXT_SUPER_MAGIC_VALUE: return FS_EXT;
    case BTRFS_SUPER_MAGIC_VALUE: return FS_BTRFS;
    case MSDOS_SUPER_MAGIC_VALUE: return FS_FAT;
    case NTFS_SB_MAGIC_VALUE:
    case NTFS3_SUPER_MAGIC_VALUE:
    case FUSE_SUPER_MAGIC_VALUE: return FS_NTFS;
    default: return FS_NONE;
    }
}
