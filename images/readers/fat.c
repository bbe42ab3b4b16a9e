/* FAT12, FAT16 and FAT32 reader of the boot-time loader.
 *
 * Everything is addressed in the disk's 512-byte sectors, whatever the
 * volume's own sector size (512 to 4096 bytes), so one 512-byte buffer
 * serves partial sectors and directory walks. The FAT is read through a
 * window of a few sectors; the file read last remembers where it was in its
 * cluster chain, so reading a file in pieces walks its chain once. All the
 * memory is taken at mount, in one block.
 *
 * Files (struct fs_file): id is the first cluster (0 for an empty file and
 * for the fixed root directory of FAT12 and FAT16), flags holds FAT_ROOT for
 * the root directory, size is the entry's size, for a directory the length
 * of its chain in bytes. */
#include "images/readers/fs.h"

enum {
    FAT_ROOT = 1,
    WIN_SECTORS = 8, /* FAT window, in disk sectors */
    LFN_MAX = 20,    /* entries of one long name */
    LFN_UNITS = LFN_MAX * 13,
    NAME_MAX_BYTES = LFN_UNITS * 3,
    MAX_READ = 1 << 30, /* one read call, so that the count fits the result */
    DIR_MAX_BYTES = 65536 * 32,
};

struct fat {
    struct fs_disk *disk;
    uint64_t fat_start;    /* disk sector of the FAT in use */
    uint64_t root_start;   /* disk sector of the fixed root directory */
    uint64_t data_start;   /* disk sector of cluster 2 */
    uint64_t buf_sector;   /* what buf holds, when buf_ok */
    uint32_t fat_sectors;  /* disk sectors of the FAT that hold entries */
    uint32_t clusters;     /* cluster count: clusters 2 .. clusters + 1 */
    uint32_t root_cluster; /* FAT32; 0 for the fixed root */
    uint32_t root_entries; /* fixed root */
    uint32_t root_size;    /* bytes */
    uint32_t eoc;          /* smallest end-of-chain value */
    uint32_t dir_clusters; /* longest directory chain */
    uint32_t win_first, win_count;
    uint32_t pos_first, pos_index, pos_cluster; /* last read position */
    uint8_t bits;                               /* 12, 16 or 32 */
    uint8_t cshift;                             /* disk sectors per cluster, log 2 */
    bool buf_ok;
    uint16_t lfn[LFN_UNITS];
    char name[NAME_MAX_BYTES];
    uint8_t win[WIN_SECTORS * 512];
    uint8_t buf[512];
};

static bool cluster_ok(const struct fat *fs, uint32_t c) { return c - 2 < fs->clusters; }

static uint64_t cluster_sector(const struct fat *fs, uint32_t c)
{
    return fs->data_start + ((uint64_t)(c - 2) << fs->cshift);
}

static int load_buf(struct fat *fs, uint64_t sector)
{
    if (fs->buf_ok && fs->buf_sector == sector)
        return FS_OK;
    fs->buf_ok = false;
    if (fs->disk->read(fs->disk->ctx, sector, 1, fs->buf))
        return FS_E_IO;
    fs->buf_sector = sector;
    fs->buf_ok = true;
    return FS_OK;
}

/* The FAT entry of cluster c: the next cluster, 0 at the end of the chain,
 * FS_E_CORRUPT for a free, bad, reserved or out-of-range value. */
static int32_t fat_next(struct fat *fs, uint32_t c)
{
    if (!cluster_ok(fs, c))
        return FS_E_CORRUPT;
    uint32_t off = fs->bits == 12 ? c + (c >> 1) : c << (fs->bits >> 4);
    uint32_t n = fs->bits == 32 ? 4 : 2, v = 0;
    for (uint32_t i = 0; i < n; ++i, ++off) {
        uint32_t s = off >> 9;
        if (s - fs->win_first >= fs->win_count) {
            uint32_t first = s & ~(uint32_t)(WIN_SECTORS - 1);
            uint32_t count = fs->fat_sectors - first;
            if (count > WIN_SECTORS)
                count = WIN_SECTORS;
            fs->win_count = 0;
            if (fs->disk->read(fs->disk->ctx, fs->fat_start + first, count, fs->win))
                return FS_E_IO;
            fs->win_first = first;
            fs->win_count = count;
        }
        v |= (uint32_t)fs->win[off - (fs->win_first << 9)] << (8 * i);
    }
    if (fs->bits == 12 && (c & 1))
        v >>= 4;
    v &= fs->eoc | 7;
    if (v >= fs->eoc)
        return 0;
    return cluster_ok(fs, v) ? (int32_t)v : FS_E_CORRUPT;
}

/* Bytes of a directory chain from cluster c, bounded by the largest
 * directory the format allows. */
static int dir_chain_size(struct fat *fs, uint32_t c, uint64_t *size)
{
    uint32_t n = 1;
    int32_t next;
    while ((next = fat_next(fs, c)) > 0) {
        if (++n > fs->dir_clusters)
            return FS_E_CORRUPT;
        c = (uint32_t)next;
    }
    *size = (uint64_t)n << (fs->cshift + 9);
    return next;
}

static int fat_root(struct fs_volume *v, struct fs_file *out)
{
    const struct fat *fs = (const struct fat *)v->priv;
    fs_memset(out, 0, sizeof *out);
    out->type = FS_TYPE_DIR;
    out->flags = FAT_ROOT;
    out->id = fs->root_cluster;
    out->size = fs->root_size;
    return FS_OK;
}

/* ---- directories ---- */

struct dir_pos {
    uint32_t cluster; /* 0: the fixed root */
    uint32_t index;   /* entry within the cluster or the fixed root */
    uint32_t visited; /* clusters so far */
};

/* Points *e at the next 32-byte entry: 1, or 0 at the end, or an error. */
static int dir_next(struct fat *fs, struct dir_pos *p, const uint8_t **e)
{
    uint32_t per = p->cluster ? 1u << (fs->cshift + 4) : fs->root_entries;
    if (p->index == per) {
        if (!p->cluster)
            return 0;
        int32_t next = fat_next(fs, p->cluster);
        if (next <= 0)
            return next;
        if (++p->visited > fs->dir_clusters)
            return FS_E_CORRUPT;
        p->cluster = (uint32_t)next;
        p->index = 0;
    }
    uint64_t base = p->cluster ? cluster_sector(fs, p->cluster) : fs->root_start;
    int r = load_buf(fs, base + (p->index >> 4));
    if (r < 0)
        return r;
    *e = fs->buf + ((p->index & 15) << 5);
    ++p->index;
    return 1;
}

static uint32_t put_utf8(char *o, uint32_t u)
{
    if (u < 0x80) {
        o[0] = (char)u;
        return 1;
    }
    uint32_t n = u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
    static const uint8_t lead[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (uint32_t i = n; --i > 0; u >>= 6)
        o[i] = (char)(0x80 | (u & 0x3F));
    o[0] = (char)(lead[n] | u);
    return n;
}

/* The 8.3 name as text, lower case where the entry's flags ask for it. */
static uint32_t short_name(const uint8_t *e, char *out)
{
    uint32_t n = 0;
    for (uint32_t part = 0; part < 2; ++part) {
        uint32_t from = part ? 8 : 0, len = part ? 3 : 8;
        while (len && e[from + len - 1] == ' ')
            --len;
        if (part && len)
            out[n++] = '.';
        bool lower = e[12] & (part ? 0x10 : 0x08);
        for (uint32_t i = from; i < from + len; ++i) {
            uint32_t c = i == 0 && e[0] == 0x05 ? 0xE5 : e[i];
            if (c >= 0x80)
                c = fs_cp437_high[c - 0x80];
            else if (lower && c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            n += put_utf8(out + n, c);
        }
    }
    return n;
}

static uint8_t short_sum(const uint8_t *e)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < 11; ++i)
        sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

/* A long name being gathered: its entries come last part first. */
struct lfn_state {
    uint32_t seq;   /* sequence number of the part stored last; 0: none */
    uint32_t parts; /* parts of the name */
    uint8_t sum;    /* checksum of the short name it belongs to */
};

static void lfn_add(struct fat *fs, struct lfn_state *l, const uint8_t *e)
{
    static const uint8_t at[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    uint32_t seq = e[0] & 0x1F;
    if (e[0] & 0x40) {
        l->parts = seq;
        l->sum = e[13];
    } else if (seq + 1 != l->seq || e[13] != l->sum) {
        seq = 0;
    }
    if (seq == 0 || seq > LFN_MAX || (e[0] & 0xA0)) {
        l->seq = 0;
        return;
    }
    l->seq = seq;
    for (uint32_t i = 0; i < 13; ++i)
        fs->lfn[(seq - 1) * 13 + i] = fs_le16(e + at[i]);
}

/* The gathered long name as UTF-8 in fs->name; its length, 0 if none. */
static uint32_t lfn_utf8(struct fat *fs, const struct lfn_state *l)
{
    uint32_t n = 0, units = l->parts * 13;
    for (uint32_t i = 0; i < units && fs->lfn[i]; ++i) {
        uint32_t u = fs->lfn[i];
        if (u - 0xD800 < 0x400 && i + 1 < units && fs->lfn[i + 1] - 0xDC00u < 0x400)
            u = 0x10000 + ((u - 0xD800) << 10) + (fs->lfn[++i] - 0xDC00u);
        n += put_utf8(fs->name + n, u);
    }
    return n;
}

/* Called for every file and directory entry of a directory with its
 * short entry and, when it has a valid one, its long name in fs->name. */
typedef int (*entry_fn)(struct fat *fs, const uint8_t *e, uint32_t long_len, void *arg);

static int scan(struct fat *fs, const struct fs_file *dir, entry_fn fn, void *arg)
{
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    struct dir_pos p = {(uint32_t)dir->id, 0, 1};
    if (p.cluster && !cluster_ok(fs, p.cluster))
        return FS_E_CORRUPT;
    struct lfn_state l = {0, 0, 0};
    for (;;) {
        const uint8_t *e;
        int r = dir_next(fs, &p, &e);
        if (r <= 0 || e[0] == 0)
            return r < 0 ? r : 0;
        if (e[0] == 0xE5) {
            l.seq = 0;
            continue;
        }
        if ((e[11] & 0x3F) == 0x0F) {
            lfn_add(fs, &l, e);
            continue;
        }
        uint32_t long_len = l.seq == 1 && l.sum == short_sum(e) ? lfn_utf8(fs, &l) : 0;
        l.seq = 0;
        if (e[11] & 0x08)
            continue; /* volume label */
        r = fn(fs, e, long_len, arg);
        if (r)
            return r;
    }
}

/* The file or directory a short entry names. */
static int entry_file(struct fs_volume *v, const uint8_t *e, struct fs_file *out)
{
    struct fat *fs = (struct fat *)v->priv;
    uint32_t c = fs_le16(e + 26);
    if (fs->bits == 32)
        c |= (uint32_t)fs_le16(e + 20) << 16;
    fs_memset(out, 0, sizeof *out);
    out->id = c;
    if (e[11] & 0x10) {
        out->type = FS_TYPE_DIR;
        if (c == 0 || c == fs->root_cluster) /* ".." of a directory in the root */
            return c || e[0] == '.' ? fat_root(v, out) : FS_E_CORRUPT;
        if (!cluster_ok(fs, c))
            return FS_E_CORRUPT;
        return dir_chain_size(fs, c, &out->size);
    }
    out->type = FS_TYPE_FILE;
    out->size = fs_le32(e + 28);
    if (c == 0)
        return out->size ? FS_E_CORRUPT : FS_OK;
    return cluster_ok(fs, c) ? FS_OK : FS_E_CORRUPT;
}

static bool same_name(const char *a, const char *b, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = (char)(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = (char)(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

struct wanted {
    struct fs_volume *v;
    const char *name;
    uint32_t len;
    struct fs_file *out;
};

static int match_entry(struct fat *fs, const uint8_t *e, uint32_t long_len, void *arg)
{
    struct wanted *w = (struct wanted *)arg;
    char sn[36];
    uint32_t sn_len = short_name(e, sn);
    if (!(long_len == w->len && same_name(fs->name, w->name, w->len)) &&
        !(sn_len == w->len && same_name(sn, w->name, w->len)))
        return 0;
    int r = entry_file(w->v, e, w->out);
    return r < 0 ? r : 1;
}

static int fat_lookup(struct fs_volume *v, const struct fs_file *dir, const char *name,
                      uint32_t len, struct fs_file *out)
{
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    bool dot = len == 1 && name[0] == '.';
    if (dot || (len == 2 && name[0] == '.' && name[1] == '.' && (dir->flags & FAT_ROOT))) {
        *out = *dir;
        return FS_OK;
    }
    struct wanted w = {v, name, len, out};
    int r = scan((struct fat *)v->priv, dir, match_entry, &w);
    return r == 1 ? FS_OK : r < 0 ? r : FS_E_NOENT;
}

struct listing {
    fs_dir_fn fn;
    void *ctx;
};

static int list_entry(struct fat *fs, const uint8_t *e, uint32_t long_len, void *arg)
{
    const struct listing *l = (const struct listing *)arg;
    if (e[0] == '.')
        return 0;
    int type = e[11] & 0x10 ? FS_TYPE_DIR : FS_TYPE_FILE;
    if (long_len)
        return l->fn(l->ctx, fs->name, long_len, type);
    char sn[36];
    uint32_t sn_len = short_name(e, sn);
    return l->fn(l->ctx, sn, sn_len, type);
}

static int fat_readdir(struct fs_volume *v, const struct fs_file *dir, fs_dir_fn fn, void *ctx)
{
    struct listing l = {fn, ctx};
    return scan((struct fat *)v->priv, dir, list_entry, &l);
}

/* ---- file data ---- */

/* The cluster that holds cluster number index of the chain from first:
 * from the last read position when that is on the way. */
static int seek_cluster(struct fat *fs, uint32_t first, uint32_t index, uint32_t *out)
{
    uint32_t i = 0, c = first;
    if (fs->pos_first == first && fs->pos_index <= index) {
        i = fs->pos_index;
        c = fs->pos_cluster;
    }
    for (; i < index; ++i) {
        int32_t next = fat_next(fs, c);
        if (next <= 0)
            return next < 0 ? next : FS_E_CORRUPT;
        c = (uint32_t)next;
    }
    *out = c;
    return FS_OK;
}

/* Grows a run of n clusters from c, while the FAT entries the window
 * holds show the next cluster following on, up to max clusters: the loop
 * over a long contiguous file, without a call per cluster. FAT16 and FAT32
 * (FAT12 entries straddle bytes: fat_next takes those). */
static uint32_t grow_in_window(const struct fat *fs, uint32_t c, uint32_t n, uint32_t max)
{
    uint32_t shift = fs->bits >> 4, base = fs->win_first << 9, size = fs->win_count << 9;
    if (fs->bits == 12)
        return n;
    for (; n < max; ++n) {
        uint32_t at = ((c + n - 1) << shift) - base;
        if (at >= size)
            break;
        uint32_t v = shift == 2 ? fs_le32(fs->win + at) : fs_le16(fs->win + at);
        if ((v & (fs->eoc | 7)) != c + n || !cluster_ok(fs, c + n))
            break;
    }
    return n;
}

/* Copies len bytes from skip bytes into disk sector sector onwards: whole
 * sectors straight into dst, partial ones through the buffer. */
static int read_span(struct fat *fs, uint64_t sector, uint32_t skip, uint8_t *dst, uint32_t len)
{
    while (len) {
        uint32_t piece;
        if (!skip && len >= 512) {
            piece = len & ~(uint32_t)511;
            if (fs->disk->read(fs->disk->ctx, sector, piece >> 9, dst))
                return FS_E_IO;
            sector += piece >> 9;
        } else {
            int r = load_buf(fs, sector);
            if (r < 0)
                return r;
            piece = 512 - skip < len ? 512 - skip : len;
            fs_memcpy(dst, fs->buf + skip, piece);
            ++sector;
            skip = 0;
        }
        dst += piece;
        len -= piece;
    }
    return FS_OK;
}

static int32_t fat_read(struct fs_volume *v, const struct fs_file *f, uint64_t offset, void *buf,
                        uint32_t len)
{
    struct fat *fs = (struct fat *)v->priv;
    if (f->type != FS_TYPE_FILE)
        return FS_E_ISDIR;
    if (offset >= f->size || f->size > 0xFFFFFFFFu)
        return offset >= f->size ? 0 : FS_E_CORRUPT;
    if (len > f->size - offset)
        len = (uint32_t)(f->size - offset);
    if (len > MAX_READ)
        len = MAX_READ;
    uint32_t cbits = fs->cshift + 9u, first = (uint32_t)f->id;
    if (!cluster_ok(fs, first))
        return FS_E_CORRUPT;
    uint32_t last = (uint32_t)((f->size - 1) >> cbits); /* the file's last cluster */
    if (last >= fs->clusters)
        return FS_E_CORRUPT; /* more clusters than the volume has */
    uint32_t off = (uint32_t)offset, done = 0;
    while (done < len) {
        uint32_t index = off >> cbits, end = (off + (len - done) - 1) >> cbits, c;
        int r = seek_cluster(fs, first, index, &c);
        if (r < 0)
            return r;
        /* The run of consecutive clusters from c, up to the one holding the
         * end of this read; past the file's last cluster the chain ends. */
        uint32_t n = 1;
        for (;;) {
            n = grow_in_window(fs, c, n, end - index + 1);
            if (index + n - 1 == end && end != last)
                break;
            int32_t next = fat_next(fs, c + n - 1);
            if (next < 0)
                return next;
            if (index + n - 1 == last) {
                if (next)
                    return FS_E_CORRUPT;
                break;
            }
            if (next == 0)
                return FS_E_CORRUPT;
            if ((uint32_t)next != c + n)
                break;
            ++n;
        }
        fs->pos_first = first;
        fs->pos_index = index + n - 1;
        fs->pos_cluster = c + n - 1;
        uint32_t in_cluster = off & ((1u << cbits) - 1);
        uint32_t piece = (n << cbits) - in_cluster;
        if (piece > len - done)
            piece = len - done;
        r = read_span(fs, cluster_sector(fs, c) + (in_cluster >> 9), off & 511,
                      (uint8_t *)buf + done, piece);
        if (r < 0)
            return r;
        done += piece;
        off += piece;
    }
    return (int32_t)done;
}

static const struct fs_ops fat_ops = {fat_root, fat_lookup, fat_read, fat_readdir};

/* ---- mount ---- */

static uint32_t log2_of(uint32_t x)
{
    uint32_t n = 0;
    while (x > 1) {
        x >>= 1;
        ++n;
    }
    return n;
}

/* The geometry from the boot sector b. */
static int parse_boot_sector(struct fat *fs, const uint8_t *b)
{
    uint32_t bps = fs_le16(b + 11), spc = b[13], reserved = fs_le16(b + 14), fats = b[16];
    uint32_t root_entries = fs_le16(b + 17), media = b[21];
    uint32_t total = fs_le16(b + 19) ? fs_le16(b + 19) : fs_le32(b + 32);
    uint32_t fat_size = fs_le16(b + 22) ? fs_le16(b + 22) : fs_le32(b + 36);
    uint32_t sshift = log2_of(bps) - 9;
    if (fs_le16(b + 510) != 0xAA55 || bps < 512 || bps > 4096 || (bps & (bps - 1)) || !spc ||
        (spc & (spc - 1)) || !reserved || !fats || !total || !fat_size ||
        (media < 0xF8 && media != 0xF0))
        return FS_E_NOFS;
    fs->cshift = (uint8_t)(log2_of(spc) + sshift);

    uint32_t root_sectors = (root_entries * 32 + bps - 1) >> (sshift + 9);
    uint64_t fats_end = reserved + (uint64_t)fats * fat_size;
    uint64_t meta = fats_end + root_sectors;
    if (meta >= total)
        return FS_E_CORRUPT;
    uint32_t clusters = (uint32_t)((total - meta) >> log2_of(spc));
    fs->bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
    fs->eoc = fs->bits == 12 ? 0xFF8 : fs->bits == 16 ? 0xFFF8 : 0x0FFFFFF8;
    uint64_t entries = (uint64_t)clusters + 2;
    uint64_t fat_bytes = fs->bits == 12 ? (entries * 3 + 1) >> 1 : entries << (fs->bits >> 4);
    if (!clusters || clusters > 0x0FFFFFF4 || fat_bytes > (uint64_t)fat_size << (sshift + 9) ||
        (fs->bits == 32) != (root_entries == 0) || (fs->bits == 32 && fs_le16(b + 22)))
        return FS_E_CORRUPT;
    fs->clusters = clusters;
    uint32_t active = 0, flags = fs_le16(b + 40);
    if (fs->bits == 32) {
        if (fs_le16(b + 42))
            return FS_E_UNSUPPORTED; /* a later FAT32 version */
        if (flags & 0x80)
            active = flags & 15; /* mirroring off: one FAT in use */
        fs->root_cluster = fs_le32(b + 44);
        if (active >= fats || !cluster_ok(fs, fs->root_cluster))
            return FS_E_CORRUPT;
    }
    fs->fat_sectors = (uint32_t)((fat_bytes + 511) >> 9);
    fs->fat_start = (reserved + (uint64_t)active * fat_size) << sshift;
    fs->root_start = fats_end << sshift;
    fs->data_start = meta << sshift;
    fs->root_entries = root_entries;
    fs->root_size = root_entries * 32;
    uint32_t dir_clusters = DIR_MAX_BYTES >> (fs->cshift + 9);
    fs->dir_clusters = dir_clusters < clusters ? dir_clusters : clusters;
    return FS_OK;
}

int fat_mount(struct fs_volume *v, struct fs_disk *d)
{
    struct fat *fs = (struct fat *)d->alloc(d->ctx, sizeof *fs);
    if (!fs)
        return FS_E_NOMEM;
    fs_memset(fs, 0, sizeof *fs);
    fs->disk = d;
    if (d->read(d->ctx, 0, 1, fs->buf))
        return FS_E_IO;
    int r = parse_boot_sector(fs, fs->buf);
    if (r < 0)
        return r;
    if (fs->root_cluster) {
        uint64_t size;
        r = dir_chain_size(fs, fs->root_cluster, &size);
        if (r < 0)
            return r;
        fs->root_size = (uint32_t)size;
    }
    v->ops = &fat_ops;
    v->disk = d;
    v->kind = fs->bits == 12 ? "fat12" : fs->bits == 16 ? "fat16" : "fat32";
    v->priv = fs;
    return FS_OK;
}
