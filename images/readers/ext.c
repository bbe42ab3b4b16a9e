/* The ext2, ext3 and ext4 reader of the boot-time loader.
 *
 * Read-only. Files are mapped through block maps (direct, single, double and
 * triple indirect) or extent trees; directories are scanned linearly, block
 * by block, which also serves hashed directories: their index blocks look
 * like one empty entry spanning the block. The journal is not replayed.
 *
 * Inline data (ext4's inline_data) is read from the inode: the 60 bytes of
 * i_block, then the system.data extended attribute in the inode body (only
 * the first 1 KiB of larger inodes is looked at).
 *
 * Memory, all taken at mount: the state (with a 1 KiB inode buffer), three
 * block buffers, a window onto the group descriptor table of at most
 * 64 KiB (the whole table when it is that small) and 12 KiB for the runs a
 * directory walk has visited. Block buffer DATA holds
 * partial file blocks and directory blocks; LEAF holds the extent leaf or
 * last-level indirect block, MAP the inner tree nodes and the double and
 * triple indirect blocks, so that walking a big file or directory rereads
 * no map block and no directory block. All are keyed by disk block number,
 * so their contents never depend on which file asked for them.
 *
 * A directory walk visits the directory's real blocks only, each once: a
 * directory whose size needs more blocks than its inode has allocated
 * (i_blocks), a hole in it and a block it names twice are damage; one in
 * more than 1024 separate runs of blocks is not read.
 *
 * Every number from the disk is checked before use: block numbers against
 * the block count (in disk_read, which every read goes through), directory
 * entries against their block, extent nodes against their buffer, and tree
 * depth strictly falling, so crafted trees cannot loop. */
#include "images/readers/fs.h"

enum {
    SB_INODES = 0x00,
    SB_BLOCKS = 0x04,
    SB_FIRST_DATA = 0x14,
    SB_LOG_BLOCK = 0x18,
    SB_BPG = 0x20,
    SB_IPG = 0x28,
    SB_MAGIC = 0x38,
    SB_REV = 0x4c,
    SB_INODE_SIZE = 0x58,
    SB_COMPAT = 0x5c,
    SB_INCOMPAT = 0x60,
    SB_RO_COMPAT = 0x64,
    SB_DESC_SIZE = 0xfe,
    SB_FIRST_META_BG = 0x104,
    SB_BLOCKS_HI = 0x150,
    SB_BACKUP_BGS = 0x24c,
    EXT_MAGIC = 0xef53,
};

enum {
    COMPAT_JOURNAL = 0x4,
    COMPAT_SPARSE_SUPER2 = 0x200,
    RO_SPARSE_SUPER = 0x1,
    RO_LARGE_FILE = 0x2,
    RO_BTREE_DIR = 0x4,
    RO_HUGE_FILE = 0x8,
    RO_EXT3 = RO_SPARSE_SUPER | RO_LARGE_FILE | RO_BTREE_DIR,
};

/* Incompatible features, by their bits in the superblock. */
enum {
    IN_COMPRESSION = 0x1,
    IN_FILETYPE = 0x2,
    IN_RECOVER = 0x4,
    IN_JOURNAL_DEV = 0x8,
    IN_META_BG = 0x10,
    IN_EXTENTS = 0x40,
    IN_64BIT = 0x80,
    IN_MMP = 0x100,
    IN_FLEX_BG = 0x200,
    IN_EA_INODE = 0x400,
    IN_DIRDATA = 0x1000,
    IN_CSUM_SEED = 0x2000,
    IN_LARGEDIR = 0x4000,
    IN_INLINE_DATA = 0x8000,
    IN_ENCRYPT = 0x10000,
    IN_CASEFOLD = 0x20000,
    IN_EXT3 = IN_FILETYPE | IN_RECOVER | IN_META_BG,
    /* Understood: all but compression, journal_dev and dirdata. Casefolded
     * directories are searched for the exact name. */
    IN_KNOWN = IN_EXT3 | IN_EXTENTS | IN_64BIT | IN_MMP | IN_FLEX_BG | IN_EA_INODE | IN_CSUM_SEED |
               IN_LARGEDIR | IN_INLINE_DATA | IN_ENCRYPT | IN_CASEFOLD,
};

enum {
    FL_ENCRYPT = 0x800,
    FL_HUGE_FILE = 0x40000,
    FL_EXTENTS = 0x80000,
    FL_INLINE = 0x10000000,
    EXTENT_MAGIC = 0xf30a,
    EXTENT_DEPTH_MAX = 5,
    UNWRITTEN = 32768,
    IBLOCK = 40,
    IBLOCK_LEN = 60,
    XATTR_SYSTEM = 7,
    GDT_WINDOW = 65536,
};

#define XATTR_MAGIC 0xea020000u

enum { DATA, LEAF, MAP, BUFS };

struct ext {
    struct fs_disk *d;
    uint64_t blocks;
    uint32_t inodes, ipg, bpg, first_data, first_meta_bg;
    uint32_t compat, incompat, ro_compat, backup[2];
    uint32_t gdt_bytes, win_base, win_len, win_cap;
    uint8_t shift, ishift, dshift;
    uint8_t *gdt;
    uint8_t *buf[BUFS];
    uint64_t buf_blk[BUFS];
    uint64_t ino_sec;
    uint32_t ino_off; /* where in ino the last inode read starts */
    /* The runs of disk blocks the directory walks under way have visited:
     * a stack, each walk's runs above those of the walk it runs inside. */
    uint64_t *seen_start;
    uint32_t *seen_len;
    uint32_t seen_used;
    uint8_t ino[1024]; /* the superblock at mount, then the last inode's sectors */
};

/* Reads count sectors starting sec sectors into block blk; the whole range
 * must lie inside the file system. */
static int disk_read(struct ext *e, uint64_t blk, uint32_t sec, uint32_t count, void *buf)
{
    uint32_t ss = e->shift - 9u;
    uint64_t last = blk + ((sec + count - 1u) >> ss);
    if (blk == 0 || last < blk || last >= e->blocks)
        return FS_E_CORRUPT;
    return e->d->read(e->d->ctx, (blk << ss) + sec, count, buf) ? FS_E_IO : FS_OK;
}

static int get(struct ext *e, int slot, uint64_t blk, const uint8_t **out)
{
    if (!blk || e->buf_blk[slot] != blk) {
        e->buf_blk[slot] = 0;
        int r = disk_read(e, blk, 0, 1u << (e->shift - 9u), e->buf[slot]);
        if (r)
            return r;
        e->buf_blk[slot] = blk;
    }
    *out = e->buf[slot];
    return FS_OK;
}

/* Whether group g holds a copy of the superblock. */
static bool has_super(const struct ext *e, uint32_t g)
{
    if (g == 0)
        return true;
    if (e->compat & COMPAT_SPARSE_SUPER2)
        return g == e->backup[0] || g == e->backup[1];
    if (g == 1 || !(e->ro_compat & RO_SPARSE_SUPER))
        return true;
    for (uint32_t b = 3; b <= 7; b += 2) {
        uint64_t p = b;
        while (p < g)
            p *= b;
        if (p == g)
            return true;
    }
    return false;
}

/* The disk block of block tb of the descriptor table: right after the
 * superblock's block, or with meta_bg at the start of each meta group. */
static uint64_t desc_block(const struct ext *e, uint32_t tb)
{
    if (!(e->incompat & IN_META_BG) || tb < e->first_meta_bg || tb == 0)
        return (1024u >> e->shift) + 1u + tb;
    uint32_t g = tb << (e->shift - e->dshift);
    return e->first_data + (uint64_t)g * e->bpg + has_super(e, g);
}

static int desc(struct ext *e, uint32_t g, const uint8_t **out)
{
    uint32_t at = g << e->dshift, size = 1u << e->dshift;
    if (at < e->win_base || at + size > e->win_base + e->win_len) {
        uint32_t base = at & ~511u, len = e->gdt_bytes - base, bmask = (1u << e->shift) - 1u;
        if (len > e->win_cap)
            len = e->win_cap;
        if ((e->incompat & IN_META_BG) && len > bmask + 1u - (base & bmask))
            len = bmask + 1u - (base & bmask);
        e->win_len = 0;
        int r =
            disk_read(e, desc_block(e, base >> e->shift), (base & bmask) >> 9, len >> 9, e->gdt);
        if (r)
            return r;
        e->win_base = base;
        e->win_len = len;
    }
    *out = e->gdt + (at - e->win_base);
    return FS_OK;
}

static int inode(struct ext *e, uint32_t ino, struct fs_file *f)
{
    if (ino == 0 || ino > e->inodes)
        return FS_E_CORRUPT;
    const uint8_t *gd;
    int r = desc(e, (ino - 1u) / e->ipg, &gd);
    if (r)
        return r;
    uint64_t table = fs_le32(gd + 8);
    if (e->incompat & IN_64BIT)
        table |= (uint64_t)fs_le32(gd + 40) << 32;
    uint64_t at = (uint64_t)((ino - 1u) % e->ipg) << e->ishift;
    uint64_t blk = table + (at >> e->shift);
    if (table >= e->blocks || blk >= e->blocks)
        return FS_E_CORRUPT;
    uint32_t sec = ((uint32_t)at & ((1u << e->shift) - 1u)) >> 9;
    uint64_t key = (blk << (e->shift - 9u)) + sec;
    if (e->ino_sec != key) {
        e->ino_sec = ~(uint64_t)0;
        r = disk_read(e, blk, sec, e->ishift > 9 ? 2 : 1, e->ino);
        if (r)
            return r;
        e->ino_sec = key;
    }
    e->ino_off = (uint32_t)at & 511u;
    const uint8_t *p = e->ino + e->ino_off;
    switch (fs_le16(p) & 0xf000) {
    case 0x8000: f->type = FS_TYPE_FILE; break;
    case 0x4000: f->type = FS_TYPE_DIR; break;
    case 0xa000: f->type = FS_TYPE_SYMLINK; break;
    default: f->type = FS_TYPE_OTHER; break;
    }
    f->id = ino;
    f->flags = fs_le32(p + 32);
    /* Blocks allocated, from i_blocks: 512-byte units, or blocks for a huge
     * file (the high bits matter only past 2 TiB) */
    uint32_t units = fs_le32(p + 28);
    f->aux = (e->ro_compat & RO_HUGE_FILE) && (f->flags & FL_HUGE_FILE) ? units
                                                                        : units >> (e->shift - 9u);
    f->size = fs_le32(p + 4);
    if (f->type == FS_TYPE_FILE || (e->incompat & IN_LARGEDIR))
        f->size |= (uint64_t)fs_le32(p + 108) << 32;
    fs_memcpy(f->data, p + IBLOCK, IBLOCK_LEN);
    /* Logical block numbers are 32-bit. */
    if ((f->size >> e->shift) >= 0xffffffffu)
        return FS_E_CORRUPT;
    return FS_OK;
}

/* The system.data attribute in the body of inline inode f: the bytes that
 * follow the 60 in i_block. *len is 0 when there is none. */
static int inline_tail(struct ext *e, const struct fs_file *f, const uint8_t **val, uint32_t *len)
{
    struct fs_file again;
    int r = inode(e, (uint32_t)f->id, &again);
    if (r)
        return r;
    const uint8_t *p = e->ino + e->ino_off;
    uint32_t body = e->ishift > 9 ? 1024u : 1u << e->ishift;
    uint32_t extra = body > 128 ? fs_le16(p + 128) : 0;
    *len = 0;
    if (body < 128u + 4u + extra + 4u || fs_le32(p + 128 + extra) != XATTR_MAGIC)
        return FS_OK;
    const uint8_t *first = p + 128 + extra + 4, *end = p + body;
    for (const uint8_t *x = first; end - x >= 16 && fs_le32(x);) {
        uint32_t size = (16u + x[0] + 3u) & ~3u, off = fs_le16(x + 2), vlen = fs_le32(x + 8);
        if (size > (uint32_t)(end - x))
            return FS_E_CORRUPT;
        if (x[1] == XATTR_SYSTEM && x[0] == 4 && !fs_memcmp(x + 16, "data", 4)) {
            if (fs_le32(x + 4) || off > (uint32_t)(end - first) ||
                vlen > (uint32_t)(end - first) - off)
                return FS_E_CORRUPT;
            *val = first + off;
            *len = vlen;
            return FS_OK;
        }
        x += size;
    }
    return FS_OK;
}

static int32_t read_inline(struct ext *e, const struct fs_file *f, uint32_t offset, uint8_t *out,
                           uint32_t len)
{
    const uint8_t *tail = 0;
    uint32_t tail_len = 0;
    if (f->size > IBLOCK_LEN) {
        int r = inline_tail(e, f, &tail, &tail_len);
        if (r)
            return r;
        if (f->size - IBLOCK_LEN > tail_len)
            return FS_E_CORRUPT;
    }
    for (uint32_t i = 0; i < len; ++i, ++offset)
        out[i] = offset < IBLOCK_LEN ? f->data[offset] : tail[offset - IBLOCK_LEN];
    return (int32_t)len;
}

/* Mapping: logical block lblk of a file lies at disk block *pblk (0 for a
 * hole or an unwritten extent, which read as zeros); *run blocks from lblk
 * on (1 to max) map the same way, contiguously. */
static uint32_t clamp(uint64_t n, uint32_t max) { return n < max ? (uint32_t)n : max; }

static int map_extents(struct ext *e, const struct fs_file *f, uint32_t lblk, uint32_t max,
                       uint64_t *pblk, uint32_t *run)
{
    const uint8_t *node = f->data;
    uint32_t room = IBLOCK_LEN, want = ~0u;
    uint64_t end = (uint64_t)1 << 32; /* the node covers blocks below end */
    for (;;) {
        uint32_t n = fs_le16(node + 2), cap = fs_le16(node + 4), depth = fs_le16(node + 6);
        if (fs_le16(node) != EXTENT_MAGIC || n > cap || 12u + cap * 12u > room ||
            depth > EXTENT_DEPTH_MAX || (want != ~0u && depth != want))
            return FS_E_CORRUPT;
        const uint8_t *ent = 0;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t first = fs_le32(node + 12 + i * 12);
            if (first > lblk) {
                if (first < end)
                    end = first;
                break;
            }
            ent = node + 12 + i * 12;
        }
        *pblk = 0;
        *run = clamp(end - lblk, max);
        if (!ent)
            return FS_OK;
        if (depth == 0) {
            uint32_t off = lblk - fs_le32(ent), len = fs_le16(ent + 4);
            bool unwritten = len > UNWRITTEN;
            if (unwritten)
                len -= UNWRITTEN;
            if (off >= len)
                return FS_OK;
            uint64_t start = (uint64_t)fs_le16(ent + 6) << 32 | fs_le32(ent + 8);
            if (!start)
                return FS_E_CORRUPT;
            *pblk = unwritten ? 0 : start + off;
            *run = clamp(len - off, max);
            return FS_OK;
        }
        uint64_t child = (uint64_t)fs_le16(ent + 8) << 32 | fs_le32(ent + 4);
        int r = get(e, depth == 1 ? LEAF : MAP, child, &node);
        if (r)
            return r;
        room = 1u << e->shift;
        want = depth - 1u;
    }
}

static int map_blocks(struct ext *e, const struct fs_file *f, uint32_t lblk, uint32_t max,
                      uint64_t *pblk, uint32_t *run)
{
    const uint8_t *tab = f->data;
    uint32_t ps = e->shift - 2u, count = 12, idx = lblk;
    if (lblk >= 12) {
        uint64_t rel = lblk - 12u;
        uint32_t level = 1;
        while (rel >> (ps * level)) {
            rel -= (uint64_t)1 << (ps * level);
            if (++level > 3)
                return FS_E_CORRUPT;
        }
        uint32_t ptr = fs_le32(f->data + (11u + level) * 4u);
        for (; level > 0; --level) {
            if (!ptr) {
                uint64_t span = (uint64_t)1 << (ps * level);
                *pblk = 0;
                *run = clamp(span - (rel & (span - 1u)), max);
                return FS_OK;
            }
            int r = get(e, level == 1 ? LEAF : MAP, ptr, &tab);
            if (r)
                return r;
            idx = (uint32_t)(rel >> (ps * (level - 1u))) & ((1u << ps) - 1u);
            ptr = fs_le32(tab + idx * 4u);
        }
        count = 1u << ps;
    }
    uint32_t p = fs_le32(tab + idx * 4u), n = 1;
    while (n < max && idx + n < count && fs_le32(tab + (idx + n) * 4u) == (p ? p + n : 0))
        ++n;
    *pblk = p;
    *run = n;
    return FS_OK;
}

static int map(struct ext *e, const struct fs_file *f, uint32_t lblk, uint32_t max, uint64_t *pblk,
               uint32_t *run)
{
    return (f->flags & FL_EXTENTS) ? map_extents(e, f, lblk, max, pblk, run)
                                   : map_blocks(e, f, lblk, max, pblk, run);
}

/* Inline data and fast symbolic links keep their bytes in the inode. */
static bool in_inode(const struct fs_file *f)
{
    return (f->flags & FL_INLINE) ||
           (f->type == FS_TYPE_SYMLINK && f->size < IBLOCK_LEN &&
            !((f->flags & FL_EXTENTS) && fs_le16(f->data) == EXTENT_MAGIC));
}

static int32_t ext_read(struct fs_volume *v, const struct fs_file *f, uint64_t offset, void *buf,
                        uint32_t len)
{
    struct ext *e = (struct ext *)v->priv;
    uint8_t *out = (uint8_t *)buf;
    if (f->type == FS_TYPE_DIR)
        return FS_E_ISDIR;
    if (f->flags & FL_ENCRYPT)
        return FS_E_UNSUPPORTED;
    if (offset >= f->size)
        return 0;
    if (len > f->size - offset)
        len = (uint32_t)(f->size - offset);
    if (len > 0x7fff0000u)
        len = 0x7fff0000u;
    if (in_inode(f))
        return read_inline(e, f, (uint32_t)offset, out, len);
    uint32_t done = 0, bmask = (1u << e->shift) - 1u;
    while (done < len) {
        uint64_t pos = offset + done;
        uint32_t in = (uint32_t)pos & bmask, left = len - done;
        uint32_t whole = in ? 0 : left >> e->shift;
        uint64_t pblk;
        uint32_t run, n;
        int r = map(e, f, (uint32_t)(pos >> e->shift), whole ? whole : 1u, &pblk, &run);
        if (r)
            return r;
        if (whole) {
            n = run << e->shift;
        } else {
            n = bmask + 1u - in;
            if (n > left)
                n = left;
        }
        if (!pblk) {
            fs_memset(out + done, 0, n);
        } else if (whole) {
            r = disk_read(e, pblk, 0, run << (e->shift - 9u), out + done);
        } else {
            const uint8_t *b;
            r = get(e, DATA, pblk, &b);
            if (!r)
                fs_memcpy(out + done, b + in, n);
        }
        if (r)
            return r;
        done += n;
    }
    return (int32_t)done;
}

/* A directory walk reads the directory's real blocks, each once: a hole,
 * a block it has visited before and more blocks than the inode has
 * allocated are damage. Every run of disk blocks it visits is kept (all of
 * them, so that no cycle of blocks, however long, goes unseen); a
 * directory in more than SEEN_RUNS separate pieces is not read. The
 * current run of logical blocks at..end-1 lies from disk block pblk on;
 * the walk's runs start at index base of the seen stack. */
enum { SEEN_RUNS = 1024 };

struct dir_walk {
    uint64_t pblk;
    uint32_t at, end, base;
};

static int walk_run(struct ext *e, const struct fs_file *dir, struct dir_walk *w, uint32_t i,
                    uint32_t parts)
{
    uint64_t pblk;
    uint32_t run;
    int r = map(e, dir, i, parts - i, &pblk, &run);
    if (r)
        return r;
    if (!pblk)
        return FS_E_CORRUPT;
    /* Runs overlap when either starts inside the other. */
    for (uint32_t k = w->base; k < e->seen_used; ++k)
        if (pblk - e->seen_start[k] < e->seen_len[k] || e->seen_start[k] - pblk < run)
            return FS_E_CORRUPT;
    if (e->seen_used == SEEN_RUNS)
        return FS_E_UNSUPPORTED;
    e->seen_start[e->seen_used] = pblk;
    e->seen_len[e->seen_used++] = run;
    w->pblk = pblk;
    w->at = i;
    w->end = i + run;
    return FS_OK;
}

/* Part i of a directory: its block i, or for an inline directory the rest
 * of i_block after the parent's number, then the system.data value (*base
 * NULL when there is none). */
static int dir_part(struct ext *e, const struct fs_file *dir, struct dir_walk *w, uint32_t i,
                    uint32_t parts, const uint8_t **base, uint32_t *size)
{
    *base = 0;
    if (dir->flags & FL_INLINE) {
        if (i)
            return inline_tail(e, dir, base, size);
        *base = dir->data + 4;
        *size = IBLOCK_LEN - 4;
        return FS_OK;
    }
    *size = 1u << e->shift;
    if (i >= w->end) {
        int r = walk_run(e, dir, w, i, parts);
        if (r)
            return r;
    }
    return get(e, DATA, w->pblk + (i - w->at), base);
}

/* Directory scan: fn sees every used entry in disk order; a non-zero
 * result stops the scan and is returned. The block is fetched again for
 * every entry (from the buffer while it is still there), so fn may use
 * the volume; the map of the blocks is looked up once per run. */
typedef int (*entry_fn)(struct ext *e, const uint8_t *entry, void *ctx);

static int scan_parts(struct ext *e, const struct fs_file *dir, struct dir_walk *w, entry_fn fn,
                      void *ctx)
{
    bool in_line = dir->flags & FL_INLINE;
    uint32_t parts = in_line ? 2u : (uint32_t)((dir->size + (1u << e->shift) - 1u) >> e->shift);
    if (!in_line && parts > (uint32_t)dir->aux)
        return FS_E_CORRUPT;
    for (uint32_t i = 0; i < parts; ++i) {
        const uint8_t *b;
        uint32_t size;
        for (uint32_t at = 0;;) {
            int r = dir_part(e, dir, w, i, parts, &b, &size);
            if (r)
                return r;
            if (!b || at >= size)
                break;
            const uint8_t *d = b + at;
            if (size - at < 8)
                return FS_E_CORRUPT;
            uint32_t rec = fs_le16(d + 4), name_len = d[6], ino = fs_le32(d);
            if (e->shift == 16)
                rec = (rec == 0 || rec == 65535) ? 65536 : (rec & 65532) | (rec & 3) << 16;
            if (rec < ((name_len + 11u) & ~3u) || (rec & 3) || rec > size - at || ino > e->inodes)
                return FS_E_CORRUPT;
            if (ino && name_len) {
                r = fn(e, d, ctx);
                if (r)
                    return r;
            }
            at += rec;
        }
    }
    return FS_OK;
}

static int scan(struct ext *e, const struct fs_file *dir, entry_fn fn, void *ctx)
{
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    if (dir->flags & FL_ENCRYPT)
        return FS_E_UNSUPPORTED;
    struct dir_walk w;
    w.end = w.at = 0;
    w.pblk = 0;
    w.base = e->seen_used;
    int r = scan_parts(e, dir, &w, fn, ctx);
    e->seen_used = w.base;
    return r;
}

struct find {
    const char *name;
    uint32_t len, ino;
};

static int match(struct ext *e, const uint8_t *d, void *ctx)
{
    struct find *q = (struct find *)ctx;
    (void)e;
    if (d[6] != q->len || fs_memcmp(d + 8, q->name, q->len))
        return 0;
    q->ino = fs_le32(d);
    return 1;
}

static int ext_lookup(struct fs_volume *v, const struct fs_file *dir, const char *name,
                      uint32_t len, struct fs_file *out)
{
    struct ext *e = (struct ext *)v->priv;
    /* An inline directory keeps no "." or ".." entry, only its parent. */
    if ((dir->flags & FL_INLINE) && dir->type == FS_TYPE_DIR && len && len <= 2 && name[0] == '.' &&
        name[len - 1] == '.')
        return inode(e, len == 1 ? (uint32_t)dir->id : fs_le32(dir->data), out);
    struct find q = {name, len, 0};
    int r = scan(e, dir, match, &q);
    if (r < 0)
        return r;
    return r ? inode(e, q.ino, out) : FS_E_NOENT;
}

struct list {
    fs_dir_fn fn;
    void *ctx;
};

static int list_one(struct ext *e, const uint8_t *d, void *ctx)
{
    static const uint8_t types[8] = {0,
                                     FS_TYPE_FILE,
                                     FS_TYPE_DIR,
                                     FS_TYPE_OTHER,
                                     FS_TYPE_OTHER,
                                     FS_TYPE_OTHER,
                                     FS_TYPE_OTHER,
                                     FS_TYPE_SYMLINK};
    struct list *l = (struct list *)ctx;
    uint32_t len = d[6];
    if (d[8] == '.' && (len == 1 || (len == 2 && d[9] == '.')))
        return 0;
    int type = 0;
    if (e->incompat & IN_FILETYPE)
        type = d[7] < 8 ? types[d[7]] : FS_TYPE_OTHER;
    if (!type) {
        struct fs_file f;
        int r = inode(e, fs_le32(d), &f);
        if (r)
            return r;
        type = f.type;
    }
    return l->fn(l->ctx, (const char *)d + 8, len, type);
}

static int ext_readdir(struct fs_volume *v, const struct fs_file *dir, fs_dir_fn fn, void *ctx)
{
    struct list l = {fn, ctx};
    return scan((struct ext *)v->priv, dir, list_one, &l);
}

static int ext_root(struct fs_volume *v, struct fs_file *out)
{
    int r = inode((struct ext *)v->priv, 2, out);
    return r ? r : out->type == FS_TYPE_DIR ? FS_OK : FS_E_CORRUPT;
}

static const struct fs_ops ext_ops = {ext_root, ext_lookup, ext_read, ext_readdir};

static bool pow2_in(uint32_t x, uint32_t lo, uint32_t hi)
{
    return x >= lo && x <= hi && !(x & (x - 1u));
}

static uint8_t log2_of(uint32_t x)
{
    uint8_t n = 0;
    while (x >>= 1)
        ++n;
    return n;
}

int ext_mount(struct fs_volume *v, struct fs_disk *d)
{
    struct ext *e = (struct ext *)d->alloc(d->ctx, sizeof *e);
    if (!e)
        return FS_E_NOMEM;
    const uint8_t *sb = e->ino;
    if (d->read(d->ctx, 2, 2, e->ino))
        return FS_E_IO;
    if (fs_le16(sb + SB_MAGIC) != EXT_MAGIC)
        return FS_E_NOFS;
    fs_memset(e, 0, (size_t)(e->ino - (uint8_t *)e));
    e->d = d;
    uint32_t log = fs_le32(sb + SB_LOG_BLOCK), isize = 128, dsize = 32;
    if (log > 6)
        return FS_E_CORRUPT;
    e->shift = (uint8_t)(10u + log);
    uint32_t bs = 1u << e->shift;
    e->inodes = fs_le32(sb + SB_INODES);
    e->blocks = fs_le32(sb + SB_BLOCKS);
    e->ipg = fs_le32(sb + SB_IPG);
    e->bpg = fs_le32(sb + SB_BPG);
    e->first_data = fs_le32(sb + SB_FIRST_DATA);
    if (fs_le32(sb + SB_REV)) {
        isize = fs_le16(sb + SB_INODE_SIZE);
        e->compat = fs_le32(sb + SB_COMPAT);
        e->incompat = fs_le32(sb + SB_INCOMPAT);
        e->ro_compat = fs_le32(sb + SB_RO_COMPAT);
        e->first_meta_bg = fs_le32(sb + SB_FIRST_META_BG);
        e->backup[0] = fs_le32(sb + SB_BACKUP_BGS);
        e->backup[1] = fs_le32(sb + SB_BACKUP_BGS + 4);
    }
    if (e->incompat & ~(uint32_t)IN_KNOWN)
        return FS_E_UNSUPPORTED;
    if (e->incompat & IN_64BIT) {
        e->blocks |= (uint64_t)fs_le32(sb + SB_BLOCKS_HI) << 32;
        dsize = fs_le16(sb + SB_DESC_SIZE);
        if (dsize < 64)
            return FS_E_CORRUPT;
    }
    if (!pow2_in(isize, 128, bs) || !pow2_in(dsize, 32, bs < 1024 ? bs : 1024) || e->ipg == 0 ||
        e->ipg > bs * 8u || e->bpg == 0 || e->inodes < 2 || e->first_data >= e->blocks ||
        e->blocks >> 48)
        return FS_E_CORRUPT;
    e->ishift = log2_of(isize);
    e->dshift = log2_of(dsize);
    uint64_t table = (uint64_t)((e->inodes - 1u) / e->ipg + 1u) << e->dshift;
    if (table > 0x40000000u)
        return FS_E_UNSUPPORTED;
    e->gdt_bytes = ((uint32_t)table + 511u) & ~511u;
    e->win_cap = e->gdt_bytes < GDT_WINDOW ? e->gdt_bytes : GDT_WINDOW;
    e->gdt = (uint8_t *)d->alloc(d->ctx, e->win_cap);
    for (int i = 0; i < BUFS; ++i)
        if (!(e->buf[i] = (uint8_t *)d->alloc(d->ctx, bs)))
            return FS_E_NOMEM;
    e->seen_start = (uint64_t *)d->alloc(d->ctx, SEEN_RUNS * 8u);
    e->seen_len = (uint32_t *)d->alloc(d->ctx, SEEN_RUNS * 4u);
    if (!e->gdt || !e->seen_start || !e->seen_len)
        return FS_E_NOMEM;
    e->ino_sec = ~(uint64_t)0;
    v->ops = &ext_ops;
    v->disk = d;
    v->priv = e;
    v->kind = (e->incompat & ~(uint32_t)IN_EXT3) || (e->ro_compat & ~(uint32_t)RO_EXT3) ? "ext4"
              : (e->compat & COMPAT_JOURNAL)                                            ? "ext3"
                                                                                        : "ext2";
    struct fs_file root;
    return ext_root(v, &root);
}
