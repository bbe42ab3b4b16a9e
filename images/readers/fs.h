/* File-system readers of the boot-time loader.
 *
 * The same sources build twice: freestanding for the loader (32-bit, no
 * standard library, no floating-point or vector registers) and hosted for
 * the test programs, which read an image file in place of the BIOS disk.
 * Only <stdint.h>, <stddef.h> and <stdbool.h> may be included, and nothing
 * may divide 64-bit numbers (the loader has no helper for it): block and
 * cluster sizes are powers of two, so shift.
 *
 * Every on-disk number is read through the little-endian helpers below and
 * checked before it is used: a reader never reads or writes outside the
 * buffers it owns, whatever the disk holds. Readers are read-only.
 *
 * No disk can make a reader loop for long: every walk (a directory, a
 * cluster chain, a runlist, a tree) is bounded by what the file system has
 * allocated, never by a size or count field alone, and a lookup reads a
 * directory's blocks at most once. A directory that claims more than is
 * allocated to it, a hole in a directory, a block or cluster named twice
 * in one walk and a tree whose levels do not fall are damage
 * (FS_E_CORRUPT). */
#ifndef KIT_READERS_FS_H
#define KIT_READERS_FS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* Result codes: 0 or a positive count for success, one of these for a
 * failure. fs_error_text gives the message. */
enum {
    FS_OK = 0,
    FS_E_IO = -1,          /* the disk read failed */
    FS_E_NOENT = -2,       /* no such file or directory */
    FS_E_NOTDIR = -3,      /* a path component is not a directory */
    FS_E_ISDIR = -4,       /* a directory where a file was wanted */
    FS_E_UNSUPPORTED = -5, /* a feature the reader does not handle */
    FS_E_CORRUPT = -6,     /* a structure that breaks the format's rules */
    FS_E_NOMEM = -7,       /* the allocator ran out */
    FS_E_NOFS = -8,        /* not this kind of file system */
    FS_E_LOOP = -9,        /* too many symbolic links */
    FS_E_NAMETOOLONG = -10,
};

const char *fs_error_text(int code);

/* Code page 437 from 0x80 on, as Unicode code points. */
extern const uint16_t fs_cp437_high[128];

/* The disk under a file system. Sector numbers count 512-byte sectors from
 * the start of the file system (the partition). */
struct fs_disk {
    /* Reads count sectors from sector into buf (anywhere in memory).
     * Returns 0 or FS_E_IO. Callers should pass long runs: the loader
     * splits them into the largest reads the BIOS takes. */
    int (*read)(void *ctx, uint64_t sector, uint32_t count, void *buf);
    /* Memory for the reader's buffers and tables; never freed one by one
     * (the loader drops everything a mount took when it mounts again). NULL
     * when none is left. Blocks are 16-byte aligned. */
    void *(*alloc)(void *ctx, uint32_t size);
    void *ctx;
    /* btrfs: the subvolume to open as the root, by its path below the top
     * level ("" or NULL: the default subvolume). Other readers ignore it. */
    const char *subvolume;
};

enum { FS_TYPE_FILE = 1, FS_TYPE_DIR = 2, FS_TYPE_SYMLINK = 3, FS_TYPE_OTHER = 4 };

/* An open file or directory: what a reader needs to read it again. The
 * generic fields are the reader's to use as it documents. */
struct fs_file {
    uint64_t size;    /* bytes */
    int type;         /* FS_TYPE_* */
    uint32_t flags;   /* reader's own */
    uint64_t id;      /* inode number, first cluster, object id, ... */
    uint64_t aux;     /* reader's own */
    uint8_t data[64]; /* reader's own, e.g. the inode's block map */
};

struct fs_volume;

/* Called once a directory entry; name is len bytes (UTF-8, not
 * NUL-terminated), type one of FS_TYPE_*. Returning non-zero stops the
 * walk, and readdir returns that value. */
typedef int (*fs_dir_fn)(void *ctx, const char *name, uint32_t len, int type);

struct fs_ops {
    int (*root)(struct fs_volume *v, struct fs_file *out);
    /* Looks name (len bytes, no '/') up in dir. FS_E_NOENT when absent,
     * FS_E_NOTDIR when dir is not a directory. "." and ".." are the
     * reader's to handle as the format does. */
    int (*lookup)(struct fs_volume *v, const struct fs_file *dir, const char *name, uint32_t len,
                  struct fs_file *out);
    /* Reads up to len bytes from offset into buf. Returns the number of
     * bytes read (less than len only at the end of the file) or an error.
     * A symbolic link reads as its target text. Holes read as zeros. */
    int32_t (*read)(struct fs_volume *v, const struct fs_file *f, uint64_t offset, void *buf,
                    uint32_t len);
    /* Calls fn for every entry of dir except "." and "..", in disk order. */
    int (*readdir)(struct fs_volume *v, const struct fs_file *dir, fs_dir_fn fn, void *ctx);
};

struct fs_volume {
    const struct fs_ops *ops;
    struct fs_disk *disk;
    const char *kind; /* "ext2", "ext3", "ext4", "fat12", "fat16", "fat32", "btrfs", "ntfs" */
    void *priv;       /* the reader's state, from disk->alloc */
};

/* Each reader's mount: FS_E_NOFS when the disk holds no such file system,
 * another error when it does but cannot be read. */
int ext_mount(struct fs_volume *v, struct fs_disk *d);
int fat_mount(struct fs_volume *v, struct fs_disk *d);
int btrfs_mount(struct fs_volume *v, struct fs_disk *d);
int ntfs_mount(struct fs_volume *v, struct fs_disk *d);

/* Every reader's mount, in the order fs_mount tries them. */
typedef int (*fs_mount_fn)(struct fs_volume *v, struct fs_disk *d);
extern const fs_mount_fn fs_mounts[];
extern const unsigned fs_mount_count;

/* Tries every reader in turn. */
int fs_mount(struct fs_volume *v, struct fs_disk *d);

/* Opens an absolute path ('/'-separated; empty components and "." are
 * skipped) from the root, following symbolic links (at most 8). */
int fs_open(struct fs_volume *v, const char *path, struct fs_file *out);

/* Reads the whole of f (at most max bytes) into buf; returns the length or
 * an error. Reads in large pieces. */
int32_t fs_read_all(struct fs_volume *v, const struct fs_file *f, void *buf, uint32_t max);

/* Little-endian fields of on-disk structures. */
static inline uint16_t fs_le16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[0] | (uint16_t)b[1] << 8);
}
static inline uint32_t fs_le32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
static inline uint64_t fs_le64(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint64_t)fs_le32(b) | (uint64_t)fs_le32(b + 4) << 32;
}

/* Small freestanding helpers (the loader has no standard library). */
void fs_memcpy(void *dst, const void *src, size_t n);
void fs_memset(void *dst, int c, size_t n);
int fs_memcmp(const void *a, const void *b, size_t n);

#endif
