/* btrfs reader of the boot-time loader: one device, single or mirrored
 * (DUP) chunks, uncompressed data. Refused with FS_E_UNSUPPORTED: several
 * devices, checksums other than crc32c, incompatible features it does not
 * know, striped chunks, and compressed or encrypted extents (when a file
 * that has them is read). Like a read-only mount that replays nothing, it
 * reads the last committed state and ignores a log tree.
 *
 * The root is the subvolume d->subvolume names, by the default subvolume's
 * own name (what the installer records) or by its path below the top level,
 * or else the default subvolume.
 *
 * Logical addresses map to the device through a table of chunks: the
 * system chunks from the superblock, and others looked up in the chunk tree
 * when first met and kept in the remaining slots, reused in turn. Trees are
 * searched from their root each time through one node buffer; the leaf
 * found last stays in it with the key range its parents gave it, so a
 * search that falls into that range reads nothing. Every tree block is
 * checked (crc32c, address, fsid, level, generation) before its contents
 * are used. All the memory is taken at mount, in one block: the state
 * (2.3 KiB) and the node buffer (the node size, 16 KiB by default).
 *
 * Keys stay in their on-disk form (object id, type, offset; 17 bytes,
 * little-endian) and are compared byte by byte, most significant first.
 *
 * Files (struct fs_file): id is the inode number, data holds the tree
 * (struct tree) of the subvolume the inode lives in. */
#include "images/readers/fs.h"

/* Kept out of line where inlining only makes the loader's code larger. */
#define NOINLINE __attribute__((noinline))

enum {
    HDR = 0x65, /* tree block header */
    KEY = 17,
    ITEM = 25, /* leaf item: key, data offset, data size */
    PTR = 33,  /* node pointer: key, block address, generation */
    MAX_LEVEL = 8,
    MAX_CHUNKS = 64,
    MAX_READ = 1 << 30, /* one read call, so that the count fits the result */
    INODE_ITEM = 1,
    INODE_REF = 12,
    DIR_ITEM = 84,
    DIR_INDEX = 96,
    EXTENT_DATA = 108,
    ROOT_ITEM = 132,
    ROOT_BACKREF = 144,
    ROOT_REF = 156,
    CHUNK_ITEM = 228,
    EMPTY_DIR = 2,    /* stands for a subvolume not linked where its entry is */
    FS_TREE = 5,      /* the top-level subvolume */
    ROOT_DIR = 6,     /* the root tree's directory, holding "default" */
    FIRST_ID = 256,   /* chunk items' object id, a subvolume's root inode */
    MIRRORED = 0x630, /* DUP, RAID1, RAID1C3, RAID1C4: every stripe a full copy */
    /* Incompatible features a reader may ignore: mixed backrefs, default
     * subvolume, mixed groups, lzo, zstd, big metadata, extended inode
     * refs, RAID5/6, skinny metadata, no holes, metadata uuid, RAID1C3/4,
     * simple quotas. */
    KNOWN_INCOMPAT = 0x10FFF,
    METADATA_UUID = 0x400,
};

/* What seek finds: the last item at or below the key with its object id
 * and type, the first at or above it with them, or exactly the key. */
enum { SEEK_LE, SEEK_GE, SEEK_EXACT };

struct tree {
    uint64_t id, bytenr, gen;
    uint32_t level;
};

struct chunk {
    uint64_t start, end, phys; /* logical start and end, device start */
};

struct btrfs {
    struct fs_disk *disk;
    uint32_t nodesize;
    uint32_t nchunks, nsys, victim;
    /* The block in node: its item count, and when it is a leaf found by a
     * search, the tree's root address and the key its successor starts at
     * (none when leaf_end). */
    uint32_t nritems;
    uint64_t leaf_root;
    uint8_t leaf_hi[KEY];
    bool leaf_end;
    bool in_chunk_tree;
    /* The item a search stopped at: its key, data and size. */
    int slot;
    const uint8_t *item, *data;
    uint32_t size;
    uint8_t devid[8];
    uint8_t fsid[16];
    struct tree roots, chunks;
    struct fs_file root;
    struct chunk map[MAX_CHUNKS];
    uint8_t sector[512];
    uint8_t node[];
};

/* crc32c (Castagnoli) without the final inversion, a byte a step through
 * a table made on first use: a boot checks some dozens of tree blocks of
 * 16 KiB, which bit by bit takes a noticeable part of reading the kernel
 * under emulation. */
static uint32_t crc_table[256];

static uint32_t crc32c(uint32_t c, const void *p, uint32_t n)
{
    const uint8_t *s = (const uint8_t *)p;
    if (!crc_table[1])
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = i;
            for (int k = 0; k < 8; ++k)
                v = v >> 1 ^ (0x82F63B78u & -(v & 1));
            crc_table[i] = v;
        }
    while (n--)
        c = c >> 8 ^ crc_table[(c ^ *s++) & 0xff];
    return c;
}

static bool csum_ok(const uint8_t *block, uint32_t size)
{
    return ~crc32c(~0u, block + 32, size - 32) == fs_le32(block);
}

static int key_cmp(const uint8_t *a, const uint8_t *b)
{
    static const uint8_t order[KEY] = {7, 6, 5, 4, 3, 2, 1, 0, 8, 16, 15, 14, 13, 12, 11, 10, 9};
    int d = 0;
    for (uint32_t i = 0; !d && i < KEY; ++i)
        d = a[order[i]] - b[order[i]];
    return d;
}

NOINLINE static void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i, v >>= 8)
        p[i] = (uint8_t)v;
}

/* The offset of the item found. */
static uint64_t item_off(const struct btrfs *b) { return fs_le64(b->item + 9); }

/* ---- chunks ---- */

/* Adds the chunk item p (room bytes available) for logical start. */
static int add_chunk(struct btrfs *b, uint64_t start, const uint8_t *p, uint32_t room)
{
    if (room < 48)
        return FS_E_CORRUPT;
    uint32_t stripes = fs_le16(p + 44);
    uint64_t end = start + fs_le64(p);
    if (!stripes || room < 48 + 32 * stripes || end <= start)
        return FS_E_CORRUPT;
    if ((stripes > 1 && !(fs_le32(p + 24) & MIRRORED)) || fs_memcmp(p + 48, b->devid, 8))
        return FS_E_UNSUPPORTED;
    /* Past the system chunks (at most 21), 32 slots are reused in turn. */
    uint32_t i = b->nchunks < MAX_CHUNKS ? b->nchunks++ : b->nsys + (b->victim++ & 31);
    b->map[i].start = start;
    b->map[i].end = end;
    b->map[i].phys = fs_le64(p + 56);
    return FS_OK;
}

static int seek(struct btrfs *b, const struct tree *t, uint64_t obj, uint32_t type, uint64_t off,
                int mode);

/* The chunk that holds the logical addresses at to end, or NULL. */
NOINLINE static const struct chunk *chunk_of(const struct btrfs *b, uint64_t at, uint64_t end)
{
    for (uint32_t i = 0; i < b->nchunks; ++i) {
        const struct chunk *c = &b->map[i];
        if (at >= c->start && end <= c->end && at < end)
            return c;
    }
    return 0;
}

/* The device byte of logical address at, for len bytes in one chunk. */
static int map(struct btrfs *b, uint64_t at, uint32_t len, uint64_t *phys)
{
    uint64_t end = at + len;
    const struct chunk *c = chunk_of(b, at, end);
    /* The chunk tree itself lies in system chunks, always known. */
    if (!c && !b->in_chunk_tree) {
        b->in_chunk_tree = true;
        int r = seek(b, &b->chunks, FIRST_ID, CHUNK_ITEM, at, SEEK_LE);
        b->in_chunk_tree = false;
        if (r > 0)
            r = add_chunk(b, item_off(b), b->data, b->size);
        if (r < 0)
            return r;
        c = chunk_of(b, at, end);
    }
    if (!c)
        return FS_E_CORRUPT;
    *phys = c->phys + (at - c->start);
    return FS_OK;
}

/* Copies n bytes from logical address at: whole sectors straight into dst,
 * partial ones through the sector buffer. */
static int read_bytes(struct btrfs *b, uint64_t at, uint8_t *dst, uint32_t n)
{
    uint64_t phys;
    int r = map(b, at, n, &phys);
    while (r == FS_OK && n) {
        uint32_t skip = (uint32_t)phys & 511, piece = n & ~511u;
        void *to = dst;
        if (skip || !piece) {
            piece = 512 - skip < n ? 512 - skip : n;
            to = b->sector;
        }
        if (b->disk->read(b->disk->ctx, phys >> 9, (piece + 511) >> 9, to))
            return FS_E_IO;
        if (to != dst)
            fs_memcpy(dst, b->sector + skip, piece);
        phys += piece;
        dst += piece;
        n -= piece;
    }
    return r;
}

/* ---- trees ---- */

/* Reads the tree block at logical address at, which its parent expects at
 * level with generation gen. */
static int read_node(struct btrfs *b, uint64_t at, uint64_t gen, uint32_t level)
{
    uint64_t phys;
    uint8_t *n = b->node;
    b->leaf_root = 0;
    b->nritems = 0;
    int r = map(b, at, b->nodesize, &phys);
    if (r < 0)
        return r;
    if (b->disk->read(b->disk->ctx, phys >> 9, b->nodesize >> 9, n))
        return FS_E_IO;
    uint32_t items = fs_le32(n + 0x60);
    if (!csum_ok(n, b->nodesize) || fs_memcmp(n + 0x20, b->fsid, 16) || fs_le64(n + 0x30) != at ||
        fs_le64(n + 0x50) != gen || n[0x64] != level ||
        items > (b->nodesize - HDR) / (level ? PTR : ITEM))
        return FS_E_CORRUPT;
    b->nritems = items;
    return FS_OK;
}

/* The first of the block's keys from index j on (stride bytes apart) that
 * is above k, or nritems. */
static uint32_t upper(const struct btrfs *b, uint32_t stride, uint32_t j, const uint8_t *k)
{
    while (j < b->nritems && key_cmp(b->node + HDR + j * stride, k) <= 0)
        ++j;
    return j;
}

/* Sets b->slot to the last item of t at or below k, -1 when the leaf
 * holds only greater keys. */
static int find(struct btrfs *b, const struct tree *t, const uint8_t *k)
{
    if (b->leaf_root != t->bytenr || key_cmp(k, b->node + HDR) < 0 ||
        (!b->leaf_end && key_cmp(k, b->leaf_hi) >= 0)) {
        uint64_t at = t->bytenr, gen = t->gen;
        uint32_t level = t->level;
        uint8_t hi[KEY];
        bool end = true;
        if (level >= MAX_LEVEL)
            return FS_E_CORRUPT;
        for (;;) {
            int r = read_node(b, at, gen, level);
            if (r < 0)
                return r;
            if (!level)
                break;
            uint32_t j = upper(b, PTR, 1, k);
            const uint8_t *p = b->node + HDR + j * PTR;
            if (j < b->nritems) {
                fs_memcpy(hi, p, KEY);
                end = false;
            }
            at = fs_le64(p - PTR + 17);
            gen = fs_le64(p - PTR + 25);
            --level;
        }
        /* Set only now: a chunk lookup inside the descent uses them too. */
        b->leaf_root = t->bytenr;
        fs_memcpy(b->leaf_hi, hi, KEY);
        b->leaf_end = end;
    }
    b->slot = (int)upper(b, ITEM, 0, k) - 1;
    return FS_OK;
}

/* Loads item b->slot: b->item, b->data and b->size. */
static int load(struct btrfs *b)
{
    const uint8_t *p = b->node + HDR + b->slot * ITEM;
    uint32_t off = fs_le32(p + 17), room = b->nodesize - HDR;
    b->item = p;
    b->size = fs_le32(p + 21);
    b->data = b->node + HDR + off;
    return off <= room && b->size <= room - off ? 1 : FS_E_CORRUPT;
}

/* Moves to the item after b->slot, into the next leaf when needed: 1, or 0
 * at the end of the tree. */
static int next(struct btrfs *b, const struct tree *t)
{
    if (b->slot + 1 >= (int)b->nritems) {
        if (b->leaf_end)
            return 0;
        uint8_t hi[KEY];
        fs_memcpy(hi, b->leaf_hi, KEY);
        int r = find(b, t, hi);
        if (r < 0)
            return r;
        if (b->slot < 0)
            b->slot = 0;
        if (b->slot >= (int)b->nritems)
            return 0;
    } else {
        ++b->slot;
    }
    return load(b);
}

/* Finds (obj, type, off) as mode says: 1 when found, 0 when not. */
static int seek(struct btrfs *b, const struct tree *t, uint64_t obj, uint32_t type, uint64_t off,
                int mode)
{
    uint8_t k[KEY];
    put64(k, obj);
    k[8] = (uint8_t)type;
    put64(k + 9, off);
    int r = find(b, t, k);
    if (r < 0)
        return r;
    r = b->slot >= 0 ? load(b) : 0;
    if (r >= 0 && mode == SEEK_GE && (r == 0 || key_cmp(b->item, k) < 0)) {
        r = next(b, t);
        if (r > 0 && key_cmp(b->item, k) < 0)
            r = FS_E_CORRUPT;
    }
    if (r <= 0)
        return r;
    return !fs_memcmp(b->item, k, mode == SEEK_EXACT ? KEY : 9);
}

/* A tree by its root block's address, generation and level (from the
 * superblock or a root item). */
NOINLINE static void set_tree(struct tree *t, uint64_t id, const uint8_t *bytenr,
                              const uint8_t *gen, uint32_t level)
{
    t->id = id;
    t->bytenr = fs_le64(bytenr);
    t->gen = fs_le64(gen);
    t->level = level;
}

/* The tree of subvolume id, from its root item. */
static int subvol_tree(struct btrfs *b, uint64_t id, struct tree *t)
{
    int r = seek(b, &b->roots, id, ROOT_ITEM, ~0ull, SEEK_LE);
    if (r <= 0)
        return r < 0 ? r : FS_E_NOENT;
    if (b->size < 239)
        return FS_E_CORRUPT;
    set_tree(t, id, b->data + 176, b->data + 160, b->data[238]);
    return FS_OK;
}

/* ---- inodes and directories ---- */

/* FS_TYPE_* by the inode's mode bits 12-15, and at 16 onwards by a
 * directory entry's type. */
static const uint8_t types[24] = {
    [4] = FS_TYPE_DIR,   [8] = FS_TYPE_FILE, [10] = FS_TYPE_SYMLINK,
    [17] = FS_TYPE_FILE, [18] = FS_TYPE_DIR, [23] = FS_TYPE_SYMLINK,
};

NOINLINE static int type_of(uint32_t i) { return types[i] ? types[i] : FS_TYPE_OTHER; }

/* The reader's fields of out; it uses no others. */
NOINLINE static int set_file(struct fs_file *out, const struct tree *t, uint64_t ino, int type,
                             uint64_t size)
{
    out->type = type;
    out->size = size;
    out->id = ino;
    fs_memcpy(out->data, t, sizeof *t);
    return FS_OK;
}

static int open_inode(struct btrfs *b, const struct tree *t, uint64_t ino, struct fs_file *out)
{
    int r = seek(b, t, ino, INODE_ITEM, 0, SEEK_LE);
    if (r <= 0 || b->size < 160)
        return r < 0 ? r : FS_E_CORRUPT;
    return set_file(out, t, ino, type_of(b->data[53] >> 4), fs_le64(b->data + 16));
}

/* The root directory of subvolume id. */
static int open_subvol(struct btrfs *b, uint64_t id, struct fs_file *out)
{
    struct tree t;
    int r = subvol_tree(b, id, &t);
    return r < 0 ? r : open_inode(b, &t, FIRST_ID, out);
}

/* Points *e at the entry called name in directory dir of t (its DIR_ITEM,
 * found by the name's hash; names that share a hash share the item). */
static int find_name(struct btrfs *b, const struct tree *t, uint64_t dir, const char *name,
                     uint32_t len, const uint8_t **e)
{
    int r = seek(b, t, dir, DIR_ITEM, crc32c(~1u, name, len), SEEK_EXACT);
    if (r <= 0)
        return r < 0 ? r : FS_E_NOENT;
    const uint8_t *p = b->data;
    for (uint32_t left = b->size; left >= 30;) {
        uint32_t name_len = fs_le16(p + 27), n = 30 + name_len + fs_le16(p + 25);
        if (n > left)
            return FS_E_CORRUPT;
        if (name_len == len && !fs_memcmp(p + 30, name, len)) {
            *e = p;
            return FS_OK;
        }
        p += n;
        left -= n;
    }
    return FS_E_NOENT;
}

static int btrfs_root(struct fs_volume *v, struct fs_file *out)
{
    *out = ((const struct btrfs *)v->priv)->root;
    return FS_OK;
}

/* "..": the directory above, from the inode's back reference; the root
 * directory of a subvolume refers to itself. Above the root of a subvolume
 * inside the one opened, or of an empty one in a snapshot, is not followed. */
static int parent(struct btrfs *b, const struct fs_file *dir, const struct tree *t,
                  struct fs_file *out)
{
    if ((dir->id == FIRST_ID && fs_memcmp(dir->data, b->root.data, 8)) || dir->id == EMPTY_DIR)
        return FS_E_UNSUPPORTED;
    int r = seek(b, t, dir->id, INODE_REF, ~0ull, SEEK_LE);
    return r <= 0 ? (r < 0 ? r : FS_E_CORRUPT) : open_inode(b, t, item_off(b), out);
}

static int btrfs_lookup(struct fs_volume *v, const struct fs_file *dir, const char *name,
                        uint32_t len, struct fs_file *out)
{
    struct btrfs *b = (struct btrfs *)v->priv;
    struct tree t;
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    fs_memcpy(&t, dir->data, sizeof t);
    if (len == 2 && name[0] == '.' && name[1] == '.')
        return parent(b, dir, &t, out);
    const uint8_t *e;
    int r = find_name(b, &t, dir->id, name, len, &e);
    if (r < 0)
        return r;
    /* An inode of the same tree, or the root of another subvolume: one
     * linked here (a snapshot keeps the entries of the subvolumes inside
     * the original, which are empty directories in it). */
    uint64_t obj = fs_le64(e);
    if (e[8] == INODE_ITEM)
        return open_inode(b, &t, obj, out);
    if (e[8] != ROOT_ITEM)
        return FS_E_CORRUPT;
    r = seek(b, &b->roots, t.id, ROOT_REF, obj, SEEK_EXACT);
    if (r < 0)
        return r;
    return r ? open_subvol(b, obj, out) : set_file(out, &t, EMPTY_DIR, FS_TYPE_DIR, 0);
}

static int btrfs_readdir(struct fs_volume *v, const struct fs_file *dir, fs_dir_fn fn, void *ctx)
{
    struct btrfs *b = (struct btrfs *)v->priv;
    struct tree t;
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    fs_memcpy(&t, dir->data, sizeof t);
    for (uint64_t index = 0;;) {
        int r = seek(b, &t, dir->id, DIR_INDEX, index, SEEK_GE);
        if (r <= 0)
            return r;
        uint32_t len;
        if (b->size < 30 || (len = fs_le16(b->data + 27)) > b->size - 30)
            return FS_E_CORRUPT;
        r = fn(ctx, (const char *)b->data + 30, len, type_of(16 + (b->data[29] & 7)));
        if (r)
            return r;
        index = item_off(b) + 1;
        if (!index)
            return 0;
    }
}

/* ---- file data ---- */

/* Fills the part of buf (len bytes from file offset offset) that the
 * extent item in b covers, holes and preallocated extents with zeros, and
 * with zeros what lies between *done and it: *done is how much of buf is
 * filled, the extents coming in file order. Only what no data covers is
 * cleared, so that the bytes of a large file are stored once. */
NOINLINE static int from_extent(struct btrfs *b, uint64_t offset, uint8_t *buf, uint32_t len,
                                uint32_t *done)
{
    const uint8_t *e = b->data;
    uint64_t start = item_off(b), size, skip = 0;
    if (b->size < 21)
        return FS_E_CORRUPT;
    if (fs_le32(e + 16))
        return FS_E_UNSUPPORTED; /* compressed or encrypted */
    uint32_t type = e[20], rel = 0;
    if (type == 0) {
        size = b->size - 21;
    } else {
        if (b->size < 53 || type > 2)
            return FS_E_CORRUPT;
        size = fs_le64(e + 45);
    }
    if (start < offset)
        skip = offset - start;
    else
        rel = (uint32_t)(start - offset);
    if (skip >= size)
        return FS_OK;
    uint32_t n = len - rel;
    if (n > size - skip)
        n = (uint32_t)(size - skip);
    if (rel > *done)
        fs_memset(buf + *done, 0, rel - *done);
    int r = FS_OK;
    if (type == 0) {
        fs_memcpy(buf + rel, e + 21 + skip, n);
    } else {
        uint64_t disk = fs_le64(e + 21), disk_len = fs_le64(e + 29), off = fs_le64(e + 37);
        if (type == 2 || !disk)
            fs_memset(buf + rel, 0, n);
        else if (off > disk_len || size > disk_len - off)
            r = FS_E_CORRUPT;
        else
            r = read_bytes(b, disk + off + skip, buf + rel, n);
    }
    if (rel + n > *done)
        *done = rel + n;
    return r;
}

static int32_t btrfs_read(struct fs_volume *v, const struct fs_file *f, uint64_t offset, void *buf,
                          uint32_t len)
{
    struct btrfs *b = (struct btrfs *)v->priv;
    struct tree t;
    if (f->type == FS_TYPE_DIR)
        return FS_E_ISDIR;
    if (offset >= f->size)
        return 0;
    if (len > f->size - offset)
        len = (uint32_t)(f->size - offset);
    if (len > MAX_READ)
        len = MAX_READ;
    fs_memcpy(&t, f->data, sizeof t);
    /* The extent at or before offset, then every later one that starts
     * inside the range. */
    uint64_t at = offset;
    uint32_t done = 0;
    for (int mode = SEEK_LE;; mode = SEEK_GE) {
        int r = seek(b, &t, f->id, EXTENT_DATA, at, mode);
        if (r < 0)
            return r;
        if (r) {
            at = item_off(b);
            if (at - offset >= len && at >= offset)
                break;
            r = from_extent(b, offset, (uint8_t *)buf, len, &done);
            if (r < 0)
                return r;
            if (!++at)
                break;
        } else if (mode == SEEK_GE) {
            break;
        }
    }
    if (done < len) /* a hole up to the end of the range */
        fs_memset((uint8_t *)buf + done, 0, len - done);
    return (int32_t)len;
}

static const struct fs_ops btrfs_ops = {btrfs_root, btrfs_lookup, btrfs_read, btrfs_readdir};

/* ---- mount ---- */

/* The system chunks the superblock sb lists. */
static int sys_chunks(struct btrfs *b, const uint8_t *sb)
{
    uint32_t size = fs_le32(sb + 0xA0);
    const uint8_t *p = sb + 0x32B;
    if (size > 2048)
        return FS_E_CORRUPT;
    while (size) {
        if (size < 17 + 48 || p[8] != CHUNK_ITEM)
            return FS_E_CORRUPT;
        int r = add_chunk(b, fs_le64(p + 9), p + 17, size - 17);
        if (r < 0)
            return r;
        uint32_t n = 17 + 48 + 32 * fs_le16(p + 17 + 44);
        p += n;
        size -= n;
    }
    b->nsys = b->nchunks;
    return FS_OK;
}

/* The root the loader's paths start from: the subvolume called name (the
 * default subvolume's own name as the installer records it, or a path
 * below the top level), or the default subvolume. */
NOINLINE static int open_root(struct fs_volume *v, const char *name)
{
    struct btrfs *b = (struct btrfs *)v->priv;
    const uint8_t *e;
    uint64_t id = FS_TREE;
    uint32_t len = 0;
    int r = find_name(b, &b->roots, ROOT_DIR, "default", 7, &e);
    if (r == FS_OK && fs_le64(e))
        id = fs_le64(e);
    else if (r != FS_OK && r != FS_E_NOENT)
        return r;
    while (name && name[len])
        ++len;
    if (len) {
        r = seek(b, &b->roots, id, ROOT_BACKREF, ~0ull, SEEK_LE);
        if (r < 0)
            return r;
        if (!r || b->size < 18 + len || fs_le16(b->data + 16) != len ||
            fs_memcmp(b->data + 18, name, len)) {
            r = open_subvol(b, FS_TREE, &b->root);
            if (r == FS_OK)
                r = fs_open(v, name, &b->root);
            /* The root directory of a subvolume, not any directory. */
            return r < 0 ? r : b->root.id == FIRST_ID ? FS_OK : FS_E_NOENT;
        }
    }
    return open_subvol(b, id, &b->root);
}

int btrfs_mount(struct fs_volume *v, struct fs_disk *d)
{
    uint8_t sb[4096];
    if (d->read(d->ctx, 128, 8, sb))
        return FS_E_IO;
    if (fs_memcmp(sb + 0x40, "_BHRfS_M", 8))
        return FS_E_NOFS;
    uint32_t node = fs_le32(sb + 0x94);
    uint64_t incompat = fs_le64(sb + 0xBC);
    if (fs_le16(sb + 0xC4) || fs_le64(sb + 0x88) != 1 || (incompat & ~(uint64_t)KNOWN_INCOMPAT))
        return FS_E_UNSUPPORTED; /* other checksums, several devices, new features */
    if (!csum_ok(sb, 4096) || node - 4096 > 65536 - 4096 || (node & (node - 1)))
        return FS_E_CORRUPT;
    struct btrfs *b = (struct btrfs *)d->alloc(d->ctx, sizeof *b + node);
    if (!b)
        return FS_E_NOMEM;
    fs_memset(b, 0, sizeof *b);
    b->disk = d;
    b->nodesize = node;
    fs_memcpy(b->fsid, sb + (incompat & METADATA_UUID ? 0x23B : 0x20), 16);
    fs_memcpy(b->devid, sb + 0xC9, 8);
    set_tree(&b->roots, 1, sb + 0x50, sb + 0x48, sb[0xC6]);
    set_tree(&b->chunks, 3, sb + 0x58, sb + 0xA4, sb[0xC7]);
    int r = sys_chunks(b, sb);
    if (r < 0)
        return r;
    v->ops = &btrfs_ops;
    v->disk = d;
    v->kind = "btrfs";
    v->priv = b;
    return open_root(v, d->subvolume);
}
