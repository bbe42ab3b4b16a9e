#include "images/entries/entry_file.h"

int entry_file_read(struct fs_volume *v, const char *path, char *buf, const char **text,
                    uint32_t *len)
{
    struct fs_file f;
    int r = fs_open(v, path, &f);
    if (r < 0)
        return r;
    if (f.type != FS_TYPE_FILE)
        return FS_E_ISDIR;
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
