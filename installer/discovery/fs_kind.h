// The kind of file system the target directory lives on, set once per run.
#pragma once

enum {
    FS_NONE = 0,
    FS_EXT = 1, // ext2, ext3, ext4
    FS_BTRFS = 2,
    FS_FAT = 3,
    FS_NTFS = 4, // kernel NTFS drivers or any FUSE file system
};

extern int fs_kind;

// statfs f_type values.
constexpr unsigned long EXT_SUPER_MAGIC_VALUE = 0xEF53;
constexpr unsigned long BTRFS_SUPER_MAGIC_VALUE = 0x9123683E;
constexpr unsigned long MSDOS_SUPER_MAGIC_VALUE = 0x4D44;
constexpr unsigned long NTFS_SB_MAGIC_VALUE = 0x5346544E;     // older kernel driver
constexpr unsigned long NTFS3_SUPER_MAGIC_VALUE = 0x7366746E; // current kernel driver
constexpr unsigned long FUSE_SUPER_MAGIC_VALUE = 0x65735546;

// The kind that a statfs f_type selects, FS_NONE for any other type.
int fs_kind_for_type(unsigned long f_type);
