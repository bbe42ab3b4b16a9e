/* NTFS reader of the boot-time loader.
 *
 * The volume is found by the OEM name "NTFS    " and a sane parameter block
 * (the kit's boot code replaces the jump and the code area, never those):
 * sectors of 256 to 4096 bytes, clusters up to 2 MiB, records and index
 * blocks of 512 to 4096 bytes. MFT records are read through the MFT's own
 * runlist, decoded once at mount from record 0 (at most RUNS runs, in the
 * record itself). A file's runlist is decoded into a window of RUNS runs
 * from the cluster wanted on, within the part of the attribute that holds
 * it (through the attribute list when the attribute is spread over several
 * records), and kept for the next read of the same attribute.
 *
 * Directories are B+ trees of $FILE_NAME keys in $INDEX_ROOT and "INDX"
 * blocks of $INDEX_ALLOCATION. Names are compared as NTFS collates them,
 * unit by unit through the volume's whole upper-case table ($UpCase, read
 * at mount), so lookups ignore case beyond ASCII too. readdir gives the
 * entries in index order, each found by a descent from the root as the
 * first after the one before (names equal but for case in the order of
 * their units), which needs no stack and ends on any damage; it leaves out
 * DOS 8.3 names and the system files (MFT records below 16, the root's "."
 * among them), as ntfs-3g does. Its types come from the index entries, and
 * for files with the system attribute from the record, as lookup's do:
 * directories, reparse points and ntfs-3g's symbolic links (system files
 * starting "IntxLNK\1") as FS_TYPE_OTHER, which read() refuses, and files.
 * Compressed and encrypted data, and data of 4 GiB or more, are refused
 * when read.
 *
 * Numbers are 32-bit inside the reader: clusters of the volume past 2^32 - 1,
 * runlist fields of more than 4 bytes and MFT records past its first 4 GiB
 * are out of reach; so are attribute lists of more than LIST_MAX bytes. All
 * the memory is taken at mount, in one block.
 *
 * Files (struct fs_file): id is the MFT record number, size the data size,
 * aux the initialized size (bytes past it read as zeros), flags NT_RESIDENT
 * for data inside the record and NT_REFUSED for data refused. */
#include "images/readers/fs.h"

enum {
    AT_LIST = 0x20,
    AT_FILE_NAME = 0x30,
    AT_DATA = 0x80,
    AT_INDEX_ROOT = 0x90,
    AT_INDEX_ALLOC = 0xA0,
    AT_REPARSE = 0xC0,
    RUNS = 256,            /* runs of one window */
    LIST_MAX = 4096,       /* attribute list bytes */
    UPCASE_BYTES = 131072, /* 65536 UTF-16 units */
    KEY_UNITS = 255,
    NAME_BYTES = KEY_UNITS * 3,
    NT_RESIDENT = 1,
    NT_REFUSED = 2,
    FIRST_USER_RECORD = 16,
    TREE_DEPTH = 8,
    MAX_READ = 1 << 30,
};

#define NONE 0xFFFFFFFFu /* no record, no index block, a sparse run, the index root */

/* Runs of one attribute: run i covers clusters vcn[i] .. vcn[i + 1] - 1 from
 * cluster lcn[i] on (NONE: a hole). */
struct runs {
    uint32_t rec, type; /* whose runs; rec NONE: none; type 0: never decoded */
    uint32_t n;
    uint32_t next, want; /* while decoding: the next VCN, the one wanted */
    uint32_t full;
    uint32_t vcn[RUNS + 1];
    uint32_t lcn[RUNS];
};

/* What the boot sector says. */
struct geometry {
    uint32_t clusters, mft;                 /* volume clusters, the MFT's first */
    uint8_t cshift, rshift, ishift, vshift; /* cluster, record, index block, index VCN */
};

struct ntfs {
    struct geometry g;
    struct fs_disk *disk;
    uint64_t sbuf_sector; /* what sbuf holds */
    uint32_t mft_records;
    uint32_t rec_no, used; /* the record in rec, its bytes in use */
    uint32_t idx_rec, idx_vcn;
    uint32_t upcase_len; /* units */
    struct runs mft, file;
    uint8_t sbuf[512];
    uint16_t key[KEY_UNITS];
    char name[NAME_BYTES];
    uint8_t list[LIST_MAX];
    uint8_t rec[4096];
    uint8_t idx[4096];
    uint8_t upcase[UPCASE_BYTES];
};

static int find_run(struct ntfs *fs, struct runs *r, uint32_t rec, uint32_t type, uint32_t vcn);

/* ---- the disk ---- */

/* len bytes from disk byte pos: whole sectors straight into dst, partial
 * ones through the sector buffer. */
static int read_bytes(struct ntfs *fs, uint64_t pos, uint8_t *dst, uint32_t len)
{
    struct fs_disk *d = fs->disk;
    while (len) {
        uint64_t sector = pos >> 9;
        uint32_t skip = (uint32_t)pos & 511, piece = len & ~511u;
        if (!skip && piece) {
            if (d->read(d->ctx, sector, piece >> 9, dst))
                return FS_E_IO;
        } else {
            if (fs->sbuf_sector != sector) {
                fs->sbuf_sector = ~0ull;
                if (d->read(d->ctx, sector, 1, fs->sbuf))
                    return FS_E_IO;
                fs->sbuf_sector = sector;
            }
            piece = 512 - skip < len ? 512 - skip : len;
            fs_memcpy(dst, fs->sbuf + skip, piece);
        }
        pos += piece;
        dst += piece;
        len -= piece;
    }
    return FS_OK;
}

/* len bytes from byte off of a non-resident attribute; past init, zeros. */
static int read_attr(struct ntfs *fs, struct runs *r, uint32_t rec, uint32_t type, uint32_t off,
                     uint8_t *dst, uint32_t len, uint32_t init)
{
    while (len) {
        uint32_t vcn = off >> fs->g.cshift;
        int i = find_run(fs, r, rec, type, vcn);
        if (i < 0)
            return i;
        uint64_t left = ((uint64_t)r->vcn[i + 1] << fs->g.cshift) - off;
        uint32_t piece = left < len ? (uint32_t)left : len, lcn = r->lcn[i];
        if (off < init) {
            if (init - off < piece)
                piece = init - off;
        } else {
            lcn = NONE;
        }
        if (lcn == NONE) {
            fs_memset(dst, 0, piece);
        } else {
            uint64_t at = (uint64_t)(lcn + (vcn - r->vcn[i])) << fs->g.cshift;
            int e = read_bytes(fs, at + (off & ((1u << fs->g.cshift) - 1)), dst, piece);
            if (e < 0)
                return e;
        }
        off += piece;
        dst += piece;
        len -= piece;
    }
    return FS_OK;
}

/* Checks the magic and every 512-byte part's update sequence number, and
 * puts the saved bytes back. */
static int fixup(uint8_t *b, uint32_t size, const char *magic)
{
    uint32_t ofs = fs_le16(b + 4), n = fs_le16(b + 6);
    if (fs_memcmp(b, magic, 4) || n != (size >> 9) + 1 || ofs + 2 * n > size)
        return FS_E_CORRUPT;
    for (uint32_t i = 1; i < n; ++i) {
        uint8_t *end = b + (i << 9) - 2;
        if (fs_le16(end) != fs_le16(b + ofs))
            return FS_E_CORRUPT;
        end[0] = b[ofs + 2 * i];
        end[1] = b[ofs + 2 * i + 1];
    }
    return FS_OK;
}

static int load_record(struct ntfs *fs, uint32_t rec)
{
    if (rec == fs->rec_no)
        return FS_OK;
    fs->rec_no = NONE;
    if (rec >= fs->mft_records)
        return FS_E_CORRUPT;
    uint32_t size = 1u << fs->g.rshift;
    int r = read_attr(fs, &fs->mft, 0, 0, rec << fs->g.rshift, fs->rec, size, NONE);
    if (r < 0 || (r = fixup(fs->rec, size, "FILE")) < 0)
        return r;
    uint32_t used = fs_le32(fs->rec + 0x18);
    if (!(fs->rec[0x16] & 1) || used > size || fs_le16(fs->rec + 0x14) >= used)
        return FS_E_CORRUPT;
    fs->used = used;
    fs->rec_no = rec;
    return FS_OK;
}

/* ---- attributes ---- */

/* Data and the other attributes are unnamed, the file-name index "$I30". */
static bool name_ok(uint32_t len, const uint8_t *name, uint32_t type)
{
    static const uint8_t i30[8] = {'$', 0, 'I', 0, '3', 0, '0', 0};
    if (type != AT_INDEX_ROOT && type != AT_INDEX_ALLOC)
        return len == 0;
    return len == 4 && !fs_memcmp(name, i30, 8);
}

/* The attribute of the loaded record of type type and of instance inst
 * (NONE: of the name the type calls for): its offset, 0 when there is none,
 * or an error. */
static int scan(struct ntfs *fs, uint32_t type, uint32_t inst)
{
    uint32_t used = fs->used;
    for (uint32_t o = fs_le16(fs->rec + 0x14);;) {
        const uint8_t *a = fs->rec + o;
        if (o + 4 > used)
            return FS_E_CORRUPT;
        uint32_t t = fs_le32(a);
        if (t == NONE)
            return 0;
        uint32_t len = o + 0x18 <= used ? fs_le32(a + 4) : 0;
        if (len < 0x18 || len > used - o)
            return FS_E_CORRUPT;
        o += len;
        if (t != type)
            continue;
        uint32_t name_at = fs_le16(a + 10), vlen = fs_le32(a + 0x10);
        if (name_at + 2u * a[9] > len || (a[8] ? len < 0x40 || fs_le16(a + 0x20) >= len
                                               : vlen > len || fs_le16(a + 0x14) > len - vlen))
            return FS_E_CORRUPT;
        if (inst != NONE ? fs_le16(a + 14) == inst : name_ok(a[9], a + name_at, type))
            return (int)(a - fs->rec);
    }
}

static void runs_reset(struct runs *r, uint32_t want)
{
    r->rec = NONE;
    r->n = r->next = r->full = r->vcn[0] = 0;
    r->want = want;
}

/* Adds a run to the window unless it ends before the cluster wanted; joins
 * it to the last run when it continues it on the disk. */
static void store(struct runs *r, uint32_t vcn, uint32_t lcn, uint32_t len)
{
    uint32_t n = r->n;
    if (vcn + len <= r->want || r->full)
        return;
    if (n) {
        uint32_t prev = r->lcn[n - 1];
        if (lcn == NONE ? prev == NONE : prev != NONE && lcn - prev == vcn - r->vcn[n - 1]) {
            r->vcn[n] = vcn + len;
            return;
        }
    }
    if (n == RUNS) {
        r->full = 1;
        return;
    }
    r->vcn[n] = vcn;
    r->lcn[n] = lcn;
    r->vcn[n + 1] = vcn + len;
    r->n = n + 1;
}

/* n (1..4) little-endian bytes, sign-extended. */
static int32_t signed_field(const uint8_t *p, uint32_t n)
{
    uint32_t v = 0;
    for (uint32_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    uint32_t s = 32 - 8 * n;
    return (int32_t)(v << s) >> s;
}

/* Decodes the mapping pairs of the non-resident attribute a, which must go
 * on where the runs so far end. Fields of more than 4 bytes are beyond the
 * reader's 32-bit cluster numbers. */
static int add_runs(struct ntfs *fs, struct runs *r, const uint8_t *a)
{
    const uint8_t *p = a + fs_le16(a + 0x20), *end = a + fs_le32(a + 4);
    uint32_t vcn = r->next, lcn = 0;
    if (fs_le32(a + 0x10) != vcn || fs_le32(a + 0x14))
        return FS_E_CORRUPT;
    while (*p) {
        uint32_t lb = *p & 15, ob = *p >> 4;
        if (!lb || lb > 4 || ob > 4 || 1 + lb + ob > (uint32_t)(end - p))
            return FS_E_CORRUPT;
        int32_t len = signed_field(p + 1, lb), delta = ob ? signed_field(p + 1 + lb, ob) : 0;
        uint32_t next = lcn + (uint32_t)delta;
        p += 1 + lb + ob;
        if (len <= 0 || (uint32_t)len > NONE - vcn || (delta < 0) != (next < lcn) ||
            (ob && (next >= fs->g.clusters || (uint32_t)len > fs->g.clusters - next)))
            return FS_E_CORRUPT;
        lcn = next;
        store(r, vcn, ob ? lcn : NONE, (uint32_t)len);
        if (r->full)
            return FS_OK;
        vcn += (uint32_t)len;
        if (p == end)
            return FS_E_CORRUPT;
    }
    if (fs_le64(a + 0x18) + 1 != vcn)
        return FS_E_CORRUPT;
    r->next = vcn;
    return FS_OK;
}

static int read_list(struct ntfs *fs, uint32_t rec, const uint8_t *a, uint32_t *len)
{
    if (!a[8]) {
        *len = fs_le32(a + 0x10);
        if (*len > LIST_MAX)
            return FS_E_UNSUPPORTED;
        fs_memcpy(fs->list, a + fs_le16(a + 0x14), *len);
        return FS_OK;
    }
    *len = fs_le32(a + 0x30);
    if (*len > LIST_MAX || fs_le32(a + 0x34))
        return FS_E_UNSUPPORTED;
    runs_reset(&fs->file, 0);
    int r = add_runs(fs, &fs->file, a);
    if (r < 0)
        return r;
    fs->file.rec = rec;
    fs->file.type = AT_LIST;
    return read_attr(fs, &fs->file, rec, AT_LIST, 0, fs->list, *len, *len);
}

/* The part of an attribute of record rec that holds cluster vcn, through
 * the attribute list when there is one: its offset in the loaded record, 0
 * when there is none, or an error. */
static int find_part(struct ntfs *fs, uint32_t rec, uint32_t type, uint32_t vcn)
{
    int r = load_record(fs, rec);
    if (r < 0 || (r = scan(fs, AT_LIST, NONE)) <= 0)
        return r < 0 ? r : scan(fs, type, NONE);
    uint32_t len;
    if ((r = read_list(fs, rec, fs->rec + r, &len)) < 0)
        return r;
    const uint8_t *part = 0;
    for (uint32_t at = 0; at < len;) {
        const uint8_t *e = fs->list + at;
        uint32_t elen = len - at < 0x1A ? 0 : fs_le16(e + 4);
        if (elen < 0x1A || elen > len - at || e[7] + 2u * e[6] > elen)
            return FS_E_CORRUPT;
        at += elen;
        if (fs_le32(e) == type && name_ok(e[6], e + e[7], type) && !fs_le32(e + 12) &&
            fs_le32(e + 8) <= vcn)
            part = e;
    }
    if (!part)
        return 0;
    if (fs_le16(part + 0x14) || (r = load_record(fs, fs_le32(part + 0x10))) < 0)
        return r < 0 ? r : FS_E_CORRUPT;
    r = scan(fs, type, fs_le16(part + 0x18));
    return r ? r : FS_E_CORRUPT;
}

static int find_attr(struct ntfs *fs, uint32_t rec, uint32_t type)
{
    return find_part(fs, rec, type, 0);
}

/* Decodes the runs of the part of an attribute that holds cluster want
 * into r, from the run holding it on; returns the part's offset in the
 * loaded record. */
static int decode(struct ntfs *fs, struct runs *r, uint32_t rec, uint32_t type, uint32_t want)
{
    int at = find_part(fs, rec, type, want);
    if (at <= 0)
        return at ? at : FS_E_CORRUPT;
    const uint8_t *a = fs->rec + at;
    if (!a[8])
        return FS_E_CORRUPT;
    runs_reset(r, want);
    r->next = fs_le32(a + 0x10);
    int e = add_runs(fs, r, a);
    if (e < 0)
        return e;
    r->rec = rec;
    r->type = type;
    return at;
}

/* The run that holds cluster vcn of the attribute, decoding when needed.
 * The MFT's runs (type 0) and the attribute list's are never decoded here. */
static int find_run(struct ntfs *fs, struct runs *r, uint32_t rec, uint32_t type, uint32_t vcn)
{
    for (int pass = 0;; ++pass) {
        if (r->rec == rec && r->type == type && vcn >= r->vcn[0] && vcn < r->vcn[r->n])
            break;
        if (pass || type < AT_DATA)
            return FS_E_CORRUPT;
        int e = decode(fs, r, rec, type, vcn);
        if (e < 0)
            return e;
    }
    int i = 0;
    while (vcn >= r->vcn[i + 1])
        ++i;
    return i;
}

/* ---- files ---- */

static int make_file(struct ntfs *fs, uint32_t rec, struct fs_file *out)
{
    fs_memset(out, 0, sizeof *out);
    out->id = rec;
    int at = load_record(fs, rec);
    if (at < 0)
        return at;
    if (fs_le64(fs->rec + 0x20))
        return FS_E_CORRUPT; /* an extension record */
    out->type = FS_TYPE_DIR;
    if (fs->rec[0x16] & 2)
        return FS_OK;
    out->type = FS_TYPE_OTHER;
    if ((at = find_attr(fs, rec, AT_REPARSE)) != 0)
        return at < 0 ? at : FS_OK;
    out->type = FS_TYPE_FILE;
    if ((at = find_attr(fs, rec, AT_DATA)) <= 0)
        return at ? at : FS_E_CORRUPT;
    const uint8_t *a = fs->rec + at;
    if (fs_le16(a + 12) & 0x40FF)
        out->flags = NT_REFUSED; /* compressed or encrypted */
    if (!a[8]) {
        out->size = fs_le32(a + 0x10);
        out->flags |= NT_RESIDENT;
        /* ntfs-3g's symbolic links: system files that hold the target */
        if (out->size >= 8 && !fs_memcmp(a + fs_le16(a + 0x14), "IntxLNK\1", 8))
            out->type = FS_TYPE_OTHER;
        return FS_OK;
    }
    out->size = fs_le64(a + 0x30);
    out->aux = fs_le32(a + 0x38);
    if (out->size >> 32 || fs_le32(a + 0x3C))
        out->flags = NT_REFUSED; /* beyond what the loader reads */
    return FS_OK;
}

static int32_t ntfs_read(struct fs_volume *v, const struct fs_file *f, uint64_t offset, void *buf,
                         uint32_t len)
{
    struct ntfs *fs = (struct ntfs *)v->priv;
    if (f->type != FS_TYPE_FILE)
        return f->type == FS_TYPE_DIR ? FS_E_ISDIR : FS_E_UNSUPPORTED;
    if (f->flags & NT_REFUSED)
        return FS_E_UNSUPPORTED;
    if (offset >= f->size)
        return 0;
    if (len > f->size - offset)
        len = (uint32_t)(f->size - offset);
    if (len > MAX_READ)
        len = MAX_READ;
    uint32_t rec = (uint32_t)f->id;
    if (f->flags & NT_RESIDENT) {
        int at = find_attr(fs, rec, AT_DATA);
        if (at <= 0)
            return at ? at : FS_E_CORRUPT;
        const uint8_t *a = fs->rec + at;
        if (a[8] || offset + len > fs_le32(a + 0x10))
            return FS_E_CORRUPT;
        fs_memcpy(buf, a + fs_le16(a + 0x14) + offset, len);
    } else {
        int r = read_attr(fs, &fs->file, rec, AT_DATA, (uint32_t)offset, (uint8_t *)buf, len,
                          (uint32_t)f->aux);
        if (r < 0)
            return r;
    }
    return (int32_t)len;
}

static int ntfs_root(struct fs_volume *v, struct fs_file *out)
{
    return make_file((struct ntfs *)v->priv, 5, out);
}

/* ---- directories ---- */

/* Loads node vcn (NONE: the index root) of directory rec's index; *pos and
 * *end bound its entries. */
static int get_node(struct ntfs *fs, uint32_t rec, uint32_t vcn, const uint8_t **pos,
                    const uint8_t **end)
{
    const uint8_t *h, *lim;
    if (vcn == NONE) {
        int at = find_attr(fs, rec, AT_INDEX_ROOT);
        if (at <= 0)
            return at ? at : FS_E_CORRUPT;
        const uint8_t *a = fs->rec + at, *val = a + fs_le16(a + 0x14);
        uint32_t vlen = fs_le32(a + 0x10);
        if (a[8] || vlen < 0x20)
            return FS_E_CORRUPT;
        if (fs_le32(val) != AT_FILE_NAME || fs_le32(val + 4) != 1 ||
            fs_le32(val + 8) != 1u << fs->g.ishift)
            return FS_E_UNSUPPORTED;
        h = val + 0x10;
        lim = val + vlen;
    } else {
        if (fs->idx_rec != rec || fs->idx_vcn != vcn) {
            uint32_t size = 1u << fs->g.ishift;
            fs->idx_rec = NONE;
            int r = read_attr(fs, &fs->file, rec, AT_INDEX_ALLOC, vcn << fs->g.vshift, fs->idx,
                              size, NONE);
            if (r < 0 || (r = fixup(fs->idx, size, "INDX")) < 0)
                return r;
            if (fs_le64(fs->idx + 0x10) != vcn)
                return FS_E_CORRUPT;
            fs->idx_rec = rec;
            fs->idx_vcn = vcn;
        }
        h = fs->idx + 0x18;
        lim = fs->idx + (1u << fs->g.ishift);
    }
    uint32_t first = fs_le32(h), last = fs_le32(h + 4);
    if (first < 16 || first > last || last > (uint32_t)(lim - h))
        return FS_E_CORRUPT;
    *pos = h + first;
    *end = h + last;
    return FS_OK;
}

/* The length of index entry e (checked to lie before end, with its key). */
static int entry_check(const uint8_t *e, const uint8_t *end)
{
    uint32_t left = (uint32_t)(end - e);
    if (left < 16)
        return FS_E_CORRUPT;
    uint32_t len = fs_le16(e + 8), min = e[12] & 1 ? 24 : 16;
    if (len < min || len > left)
        return FS_E_CORRUPT;
    if (!(e[12] & 2) && (len < min + 0x42 || len < min + 0x42 + 2u * e[0x50] || fs_le16(e + 4)))
        return FS_E_CORRUPT;
    return (int)len;
}

/* The index block below entry e of length len. */
static int child(const uint8_t *e, uint32_t len, uint32_t *vcn)
{
    *vcn = fs_le32(e + len - 8);
    return fs_le32(e + len - 4) ? FS_E_CORRUPT : FS_OK;
}

static uint32_t upper(const struct ntfs *fs, uint32_t u)
{
    return u < fs->upcase_len ? fs_le16(fs->upcase + 2 * u) : u;
}

/* The key (klen units) against the name of index entry e, as NTFS collates
 * file names: through the upper-case table, then (exact non-zero) unit by
 * unit, the order of names that differ in case only. */
static int collate(const struct ntfs *fs, uint32_t klen, const uint8_t *e, int exact)
{
    uint32_t nlen = e[0x50];
    int tie = 0;
    for (uint32_t i = 0; i < klen && i < nlen; ++i) {
        uint32_t a = fs->key[i], b = fs_le16(e + 0x52 + 2 * i);
        if (!tie && a != b)
            tie = a < b ? -1 : 1;
        a = upper(fs, a);
        b = upper(fs, b);
        if (a != b)
            return a < b ? -1 : 1;
    }
    if (klen != nlen)
        return klen < nlen ? -1 : 1;
    return exact ? tie : 0;
}

/* The first entry of directory rec's index after the key: the first one
 * not below it ignoring case (exact 0), or the first one above it in the
 * index's order (exact 1). 1 with *out set, 0 when there is none, or an
 * error. */
static int seek(struct ntfs *fs, uint32_t rec, uint32_t klen, int exact, const uint8_t **out)
{
    uint32_t vcn = NONE, found = 0, found_vcn = 0, found_off = 0;
    const uint8_t *pos, *end;
    for (int depth = 0; depth < TREE_DEPTH; ++depth) {
        int r = get_node(fs, rec, vcn, &pos, &end), len;
        if (r < 0)
            return r;
        const uint8_t *e = pos;
        for (;; e += len) {
            if ((len = entry_check(e, end)) < 0)
                return len;
            if ((e[12] & 2) || collate(fs, klen, e, exact) < 1 - exact)
                break;
        }
        if (!(e[12] & 2)) {
            found = 1;
            found_vcn = vcn;
            found_off = (uint32_t)(e - pos);
        }
        if (!(e[12] & 1)) {
            if (!found || (r = get_node(fs, rec, found_vcn, &pos, &end)) < 0)
                return found ? r : 0;
            *out = pos + found_off;
            return found_off < (uint32_t)(end - pos) && entry_check(*out, end) > 0 ? 1
                                                                                   : FS_E_CORRUPT;
        }
        if ((r = child(e, (uint32_t)len, &vcn)) < 0)
            return r;
    }
    return FS_E_CORRUPT;
}

/* The UTF-8 name as UTF-16 in fs->key: its length, or -1 when it is not
 * valid or too long for NTFS. */
static int key_of(struct ntfs *fs, const char *name, uint32_t len)
{
    const uint8_t *s = (const uint8_t *)name;
    uint32_t n = 0, i = 0;
    while (i < len) {
        uint32_t c = s[i++];
        if (c >= 0x80) {
            if (c < 0xC0 || c >= 0xF8)
                return -1;
            uint32_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            if (extra > len - i)
                return -1;
            c &= 0x3F >> extra;
            while (extra--) {
                if ((s[i] & 0xC0) != 0x80)
                    return -1;
                c = c << 6 | (s[i++] & 0x3F);
            }
        }
        if (n + (c >= 0x10000) >= KEY_UNITS)
            return -1;
        if (c >= 0x10000) {
            fs->key[n++] = (uint16_t)(0xD800 + ((c - 0x10000) >> 10));
            c = 0xDC00 | (c & 0x3FF);
        }
        fs->key[n++] = (uint16_t)c;
    }
    return (int)n;
}

static int ntfs_lookup(struct fs_volume *v, const struct fs_file *dir, const char *name,
                       uint32_t len, struct fs_file *out)
{
    struct ntfs *fs = (struct ntfs *)v->priv;
    uint32_t rec = (uint32_t)dir->id;
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    if (len == 1 && name[0] == '.') {
        *out = *dir;
        return FS_OK;
    }
    if (len == 2 && name[0] == '.' && name[1] == '.') {
        int at = find_attr(fs, rec, AT_FILE_NAME);
        if (at <= 0)
            return at ? at : FS_E_CORRUPT;
        const uint8_t *a = fs->rec + at;
        if (a[8] || fs_le32(a + 0x10) < 8 || fs_le16(a + fs_le16(a + 0x14) + 4))
            return FS_E_CORRUPT;
        return make_file(fs, fs_le32(a + fs_le16(a + 0x14)), out);
    }
    const uint8_t *e;
    int n = key_of(fs, name, len), r;
    if (n < 0)
        return FS_E_NOENT;
    if ((r = seek(fs, rec, (uint32_t)n, 0, &e)) <= 0 || collate(fs, (uint32_t)n, e, 0))
        return r < 0 ? r : FS_E_NOENT;
    return make_file(fs, fs_le32(e), out);
}

/* count UTF-16 units as UTF-8 (surrogate pairs joined) into out. */
static uint32_t utf8_of(char *out, const uint8_t *units, uint32_t count)
{
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t u = fs_le16(units + 2 * i);
        if (u - 0xD800 < 0x400 && i + 1 < count) {
            uint32_t lo = fs_le16(units + 2 * i + 2) - 0xDC00u;
            if (lo < 0x400) {
                u = 0x10000 + ((u - 0xD800) << 10) + lo;
                ++i;
            }
        }
        if (u < 0x80) {
            out[n++] = (char)u;
            continue;
        }
        uint32_t k = u < 0x800 ? 1 : u < 0x10000 ? 2 : 3;
        for (uint32_t j = k; j; --j, u >>= 6)
            out[n + j] = (char)(0x80 | (u & 0x3F));
        out[n] = (char)(~(0xFFu >> (k + 1)) | u);
        n += k + 1;
    }
    return n;
}

/* Entries in index order: each one the first after the one before. */
static int ntfs_readdir(struct fs_volume *v, const struct fs_file *dir, fs_dir_fn fn, void *ctx)
{
    struct ntfs *fs = (struct ntfs *)v->priv;
    uint32_t klen = 0, rec = (uint32_t)dir->id;
    if (dir->type != FS_TYPE_DIR)
        return FS_E_NOTDIR;
    for (;;) {
        const uint8_t *e;
        int r = seek(fs, rec, klen, 1, &e);
        if (r <= 0)
            return r;
        klen = e[0x50];
        for (uint32_t i = 0; i < klen; ++i)
            fs->key[i] = fs_le16(e + 0x52 + 2 * i);
        if (fs_le32(e) < FIRST_USER_RECORD || e[0x51] == 2)
            continue; /* a system file, or a DOS name */
        uint32_t attrs = fs_le32(e + 0x48), n = utf8_of(fs->name, e + 0x52, klen);
        int type = attrs & 0x10000000 ? FS_TYPE_DIR : attrs & 0x400 ? FS_TYPE_OTHER : FS_TYPE_FILE;
        /* ntfs-3g's symbolic links are system files: typed as lookup types
         * them, from the record (which the next descent does not need). */
        struct fs_file f;
        if (type == FS_TYPE_FILE && (attrs & 4) && make_file(fs, fs_le32(e), &f) == FS_OK)
            type = f.type;
        if ((r = fn(ctx, fs->name, n, type)) != 0)
            return r;
    }
}

static const struct fs_ops ntfs_ops = {ntfs_root, ntfs_lookup, ntfs_read, ntfs_readdir};

/* ---- mount ---- */

/* A record or index block size (clusters, or 2^-c bytes) as a shift. */
static uint32_t size_shift(uint32_t c, uint32_t cshift)
{
    if (c >= 0x80)
        return 256 - c;
    return c && !(c & (c - 1)) ? cshift + (uint32_t)__builtin_ctz(c) : 0;
}

/* The geometry from boot sector b: FS_E_NOFS unless it is NTFS and sane. */
static int parse_boot(const uint8_t *b, struct geometry *g)
{
    uint32_t bps = fs_le16(b + 11), spc = b[13];
    if (fs_memcmp(b + 3, "NTFS    ", 8) || fs_le16(b + 510) != 0xAA55 || bps < 256 || bps > 4096 ||
        (bps & (bps - 1)) || !spc || (spc < 0x80 && (spc & (spc - 1))))
        return FS_E_NOFS;
    uint32_t sshift = (uint32_t)__builtin_ctz(bps);
    uint32_t cshift = sshift + (spc > 0x80 ? 256 - spc : (uint32_t)__builtin_ctz(spc));
    uint32_t rshift = size_shift(b[0x40], cshift), ishift = size_shift(b[0x44], cshift);
    if (cshift > 21 || rshift - 9 > 3 || ishift - 9 > 3)
        return FS_E_NOFS;
    uint64_t clusters = fs_le64(b + 0x28) >> (cshift - sshift);
    g->clusters = clusters >> 32 ? NONE : (uint32_t)clusters;
    g->mft = fs_le32(b + 0x30);
    g->cshift = (uint8_t)cshift;
    g->rshift = (uint8_t)rshift;
    g->ishift = (uint8_t)ishift;
    g->vshift = (uint8_t)(ishift < cshift ? 9 : cshift);
    return fs_le32(b + 0x34) || g->mft >= g->clusters ? FS_E_CORRUPT : FS_OK;
}

int ntfs_mount(struct fs_volume *v, struct fs_disk *d)
{
    uint8_t b[512];
    struct geometry g;
    if (d->read(d->ctx, 0, 1, b))
        return FS_E_IO;
    int r = parse_boot(b, &g);
    if (r < 0)
        return r;
    struct ntfs *fs = (struct ntfs *)d->alloc(d->ctx, sizeof *fs);
    if (!fs)
        return FS_E_NOMEM;
    fs_memset(fs, 0xFF, offsetof(struct ntfs, sbuf));
    fs->g = g;
    fs->disk = d;
    /* Record 0 first, from where the boot sector says, then the MFT's
     * runlist from its $DATA. */
    struct runs *m = &fs->mft;
    m->rec = m->type = m->vcn[0] = 0;
    m->n = 1;
    m->vcn[1] = g.rshift > g.cshift ? 1u << (g.rshift - g.cshift) : 1;
    m->lcn[0] = g.mft;
    fs->mft_records = 1;
    if ((r = load_record(fs, 0)) < 0 || (r = decode(fs, m, 0, AT_DATA, 0)) < 0)
        return r;
    m->type = 0;
    uint64_t bytes = fs_le64(fs->rec + r + 0x38);
    if (bytes > NONE)
        bytes = NONE; /* records past 4 GiB of MFT are out of reach */
    if (bytes > (uint64_t)m->vcn[m->n] << g.cshift)
        return FS_E_UNSUPPORTED; /* more runs than the window holds */
    fs->mft_records = (uint32_t)(bytes >> g.rshift);

    v->ops = &ntfs_ops;
    v->disk = d;
    v->kind = "ntfs";
    v->priv = fs;
    struct fs_file up;
    int32_t got;
    if ((r = make_file(fs, 10, &up)) < 0 ||
        (got = ntfs_read(v, &up, 0, fs->upcase, UPCASE_BYTES)) < 0)
        return r < 0 ? r : got;
    fs->upcase_len = (uint32_t)got >> 1;
    return FS_OK;
}
