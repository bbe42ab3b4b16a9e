// The kind of file system the target directory lives on, set once per run.
#pragma once

enum {
    FS_NONE = 0,
    FS_EXT = 1,    // ext2, ext3, ext4
    FS_BTRFS = 2,
    FS_FAT = 3,
    FS_NTFS = 4,   // kernel NTFS drivers or any FUSE file system
};

extern int fs_kind;
