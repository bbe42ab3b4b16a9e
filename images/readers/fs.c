/* What every reader shares: mounting by probing, path walks with symbolic
 * links, whole-file reads and the error texts. */
#include "images/readers/fs.h"

enum { LINK_DEPTH = 8, PATH_MAX_LEN = 1024 };

const char *fs_error_text(int code)
{
    switch (code) {
    case FS_E_IO: return "disk read error";
    case FS_E_NOENT: return "no such file or directory";
    case FS_E_NOTDIR: return "not a directory";
    case FS_E_ISDIR: return "is a directory";
    case FS_E_UNSUPPORTED: return "file-system feature not supported";
    case FS_E_CORRUPT: return "damaged file-system structure";
    case FS_E_NOMEM: return "out of memory";
    case FS_E_NOFS: return "no file system the loader reads";
    case FS_E_LOOP: return "too many symbolic links";
    case FS_E_NAMETOOLONG: return "path too long";
    default: return code >= 0 ? "no error" : "unknown error";
    }
}

/* The memory functions every build provides (the loaders their own, a
 * freestanding build must): they move more than a byte a step, which counts
 * where a reader clears or copies megabytes of a file. */
void fs_memcpy(void *dst, const void *src, size_t n) { __builtin_memcpy(dst, src, n); }

void fs_memset(void *dst, int c, size_t n) { __builtin_memset(dst, c, n); }

int fs_memcmp(const void *a, const void *b, size_t n)
{
    const uint8_t *x = (const uint8_t *)a;
    const uint8_t *y = (const uint8_t *)b;
    for (; n; --n, ++x, ++y)
        if (*x != *y)
            return *x < *y ? -1 : 1;
    return 0;
}

const fs_mount_fn fs_mounts[] = {ext_mount, btrfs_mount, ntfs_mount, fat_mount};
const unsigned fs_mount_count = sizeof fs_mounts / sizeof fs_mounts[0];

int fs_mount(struct fs_volume *v, struct fs_disk *d)
{
    for (unsigned i = 0; i < fs_mount_count; ++i) {
        int r = fs_mounts[i](v, d);
        if (r != FS_E_NOFS)
            return r;
    }
    return FS_E_NOFS;
}

/* A path walk: the text still to walk lives in buf[pos..len). A symbolic
 * link's target is put in front of the rest, so links inside links work
 * without recursion. */
struct walk {
    char buf[PATH_MAX_LEN];
    uint32_t pos, len;
};

static int splice_link(struct fs_volume *v, const struct fs_file *link, struct walk *w)
{
    if (link->size == 0 || link->size >= PATH_MAX_LEN)
        return link->size ? FS_E_NAMETOOLONG : FS_E_CORRUPT;
    uint32_t target = (uint32_t)link->size;
    uint32_t rest = w->len - w->pos;
    if (target + 1 + rest > PATH_MAX_LEN)
        return FS_E_NAMETOOLONG;
    /* Move the rest to the end, then read the target in front of it. */
    uint32_t start = PATH_MAX_LEN - rest;
    for (uint32_t i = rest; i-- > 0;)
        w->buf[start + i] = w->buf[w->pos + i];
    uint32_t at = start - target - 1;
    int32_t got = v->ops->read(v, link, 0, w->buf + at, target);
    if (got < 0)
        return got;
    if ((uint32_t)got != target)
        return FS_E_CORRUPT;
    w->buf[start - 1] = '/';
    w->pos = at;
    w->len = PATH_MAX_LEN;
    return FS_OK;
}

int fs_open(struct fs_volume *v, const char *path, struct fs_file *out)
{
    static struct walk w; /* too big for the loader's stack */
    uint32_t n = 0;
    while (path[n]) {
        if (n + 1 >= PATH_MAX_LEN)
            return FS_E_NAMETOOLONG;
        w.buf[n] = path[n];
        ++n;
    }
    w.pos = 0;
    w.len = n;

    struct fs_file dir, cur;
    int r = v->ops->root(v, &cur);
    if (r < 0)
        return r;
    int links = 0;
    while (w.pos < w.len) {
        if (w.buf[w.pos] == '/') {
            ++w.pos;
            continue;
        }
        uint32_t end = w.pos;
        while (end < w.len && w.buf[end] != '/')
            ++end;
        const char *name = w.buf + w.pos;
        uint32_t name_len = end - w.pos;
        w.pos = end;
        if (name_len == 1 && name[0] == '.')
            continue;
        if (cur.type != FS_TYPE_DIR)
            return FS_E_NOTDIR;
        dir = cur;
        r = v->ops->lookup(v, &dir, name, name_len, &cur);
        if (r < 0)
            return r;
        if (cur.type != FS_TYPE_SYMLINK)
            continue;
        if (++links > LINK_DEPTH)
            return FS_E_LOOP;
        r = splice_link(v, &cur, &w);
        if (r < 0)
            return r;
        if (w.buf[w.pos] == '/') {
            r = v->ops->root(v, &cur);
            if (r < 0)
                return r;
        } else {
            cur = dir;
        }
    }
    *out = cur;
    return FS_OK;
}

int32_t fs_read_all(struct fs_volume *v, const struct fs_file *f, void *buf, uint32_t max)
{
    if (f->type == FS_TYPE_DIR)
        return FS_E_ISDIR;
    uint32_t want = f->size < max ? (uint32_t)f->size : max;
    uint32_t done = 0;
    while (done < want) {
        int32_t got = v->ops->read(v, f, done, (uint8_t *)buf + done, want - done);
        if (got < 0)
            return got;
        if (got == 0)
            break;
        done += (uint32_t)got;
    }
    return (int32_t)done;
}

/* Code page 437 from 0x80 on, as Unicode code points: FAT's short names
 * and the BIOS screen's cells. */
const uint16_t fs_cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
