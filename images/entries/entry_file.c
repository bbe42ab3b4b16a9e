#include "images/entries/entry_file.h"

int entry_file_read(struct fs_volume *v, const char *path, char *buf, const char **text,
                    uint32_t *len)
{
    struct fs_file f;
    int r = fs_open(v, path, &f);
    if (r < 0)
        return r;
    /* A directory, or something no reader reads as a file: a device, a
     * socket, or a symbolic link a reader does not follow (NTFS). */
    if (f.type != FS_TYPE_FILE)
        return f.type == FS_TYPE_DIR ? FS_E_ISDIR : FS_E_UNSUPPORTED;
    if (f.size > ENTRY_TEXT_MAX)
        return ENTRY_E_TOOBIG;
    int32_t got = fs_read_all(v, &f, buf, ENTRY_TEXT_MAX);
    if (got < 0)
        return got;
    /* The UTF-8 byte-order mark, EF BB BF. */
    uint32_t skip = got >= 3 && (fs_le32(buf) & 0xffffff) == 0xbfbbef ? 3 : 0;
    *text = buf + skip;
    *len = (uint32_t)got - skip;
    return 0;
}

const char *entry_file_error(int code)
{
    return code == ENTRY_E_TOOBIG ? "larger than 16 KiB" : fs_error_text(code);
}

/* prefix, a '/' when path has none, and path into full; -1 when too long
 * (full then holds what fits). */
static int join(char *full, const char *prefix, const char *path)
{
    uint32_t n = 0;
    const char *parts[3] = {prefix, path[0] == '/' ? "" : "/", path};
    for (int i = 0; i < 3; ++i)
        for (const char *s = parts[i]; *s; ++s) {
            if (n + 1 >= ENTRY_FULL_PATH_SIZE) {
                full[n] = 0;
                return -1;
            }
            full[n++] = *s;
        }
    full[n] = 0;
    return 0;
}

static int open_regular(struct fs_volume *v, const char *full, struct fs_file *out)
{
    int r = fs_open(v, full, out);
    if (r == 0 && out->type != FS_TYPE_FILE)
        r = FS_E_ISDIR;
    return r;
}

int entry_file_open(struct fs_volume *v, const char *root, const char *path, char *full,
                    struct fs_file *out)
{
    if (join(full, "", path) < 0)
        return FS_E_NAMETOOLONG;
    int r = open_regular(v, full, out);
    if ((r != FS_E_NOENT && r != FS_E_NOTDIR) || !root[0])
        return r;
    char below[ENTRY_FULL_PATH_SIZE];
    if (join(below, root, path) < 0)
        return r;
    int b = open_regular(v, below, out);
    if (b != FS_E_NOENT && b != FS_E_NOTDIR)
        fs_memcpy(full, below, ENTRY_FULL_PATH_SIZE);
    return b == FS_E_NOENT || b == FS_E_NOTDIR ? r : b;
}
