/* Unified kernel images: the PE section table and the menu entry from the
 * image's os-release and kernel version.
 *
 * Freestanding like entries.c: no library calls, every loop bounded by a
 * length the caller gives, every offset checked against the file's size. */
#include "images/entries/uki.h"

/* PE/COFF: the MS-DOS header's pointer to the signature, the COFF file
 * header after it, the section headers after the optional header. */
enum {
    DOS_PE_OFFSET = 0x3c,
    COFF_MACHINE = 4,
    COFF_SECTIONS = 6,
    COFF_OPTIONAL_SIZE = 20,
    COFF_END = 24,
    SECTION_SIZE = 40,
    SECTION_VIRTUAL_SIZE = 8,
    SECTION_RAW_SIZE = 16,
    SECTION_RAW_OFFSET = 20,
    MACHINE_X64 = 0x8664,
};

static uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The section's index for an 8-byte section name, or -1. */
static int section_index(const uint8_t *name)
{
    static const char names[UKI_SECTIONS][8] = {".linux", ".initrd", ".cmdline", ".osrel",
                                                ".uname"};
    for (int i = 0; i < UKI_SECTIONS; i++) {
        int same = 1;
        for (int k = 0; k < 8 && same; k++)
            same = name[k] == (uint8_t)names[i][k];
        if (same)
            return i;
    }
    return -1;
}

int uki_layout_parse(const uint8_t *head, uint32_t head_len, uint64_t file_size,
                     struct uki_layout *out)
{
    for (int i = 0; i < UKI_SECTIONS; i++)
        out->section[i].offset = out->section[i].size = 0;
    if (head_len > file_size)
        head_len = (uint32_t)file_size;
    if (head_len < 0x40 || head[0] != 'M' || head[1] != 'Z')
        return UKI_E_NOTPE;
    uint32_t pe = le32(head + DOS_PE_OFFSET);
    if (pe > head_len - COFF_END || head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] ||
        head[pe + 3])
        return UKI_E_NOTPE;
    if (le16(head + pe + COFF_MACHINE) != MACHINE_X64)
        return UKI_E_MACHINE;
    uint32_t count = le16(head + pe + COFF_SECTIONS);
    uint32_t table = pe + COFF_END + le16(head + pe + COFF_OPTIONAL_SIZE);
    if (table > head_len || count > (head_len - table) / SECTION_SIZE)
        return UKI_E_BAD;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *s = head + table + i * SECTION_SIZE;
        int k = section_index(s);
        if (k < 0 || out->section[k].size)
            continue; /* another section, or a second one of that name */
        uint32_t raw = le32(s + SECTION_RAW_SIZE), virt = le32(s + SECTION_VIRTUAL_SIZE);
        uint64_t at = le32(s + SECTION_RAW_OFFSET);
        uint32_t size = virt && virt <= raw ? virt : raw;
        if (at > file_size || size > file_size - at)
            return UKI_E_BAD;
        out->section[k].offset = at;
        out->section[k].size = size;
    }
    if (!out->section[UKI_LINUX].size)
        return UKI_E_NOLINUX;
    if (out->section[UKI_CMDLINE].size > UKI_CMDLINE_MAX)
        return UKI_E_CMDLINE;
    return out->section[UKI_OSREL].size ? UKI_OK : UKI_E_NOOSREL;
}

const char *uki_error(int code)
{
    switch (code) {
    case UKI_E_NOTPE: return "not a PE image";
    case UKI_E_MACHINE: return "not an x86-64 image";
    case UKI_E_BAD: return "a section outside the file";
    case UKI_E_NOLINUX: return "no .linux section";
    case UKI_E_NOOSREL: return "no .osrel section";
    case UKI_E_CMDLINE: return "a .cmdline longer than the loader keeps";
    default: return "not a unified kernel image";
    }
}

/* The length of s up to a NUL, at most len. */
static uint32_t text_len(const char *s, uint32_t len)
{
    uint32_t n = 0;
    while (n < len && s[n])
        n++;
    return n;
}

/* Unquotes the value text[at..end) into out; its length or -1. */
static int32_t unquote(const char *text, uint32_t at, uint32_t end, char *out, uint32_t size)
{
    char quote = 0;
    uint32_t n = 0;
    if (at < end && (text[at] == '"' || text[at] == '\''))
        quote = text[at++];
    for (; at < end; at++) {
        char c = text[at];
        if (quote && c == quote)
            break;
        if (quote == '"' && c == '\\' && at + 1 < end)
            c = text[++at];
        if (n + 1 >= size)
            return -1;
        out[n++] = c;
    }
    out[n] = 0;
    return (int32_t)n;
}

int32_t uki_osrel_value(const char *text, uint32_t len, const char *key, char *out, uint32_t size)
{
    uint32_t key_len = 0, pos = 0;
    while (key[key_len])
        key_len++;
    len = text_len(text, len);
    while (pos < len) {
        uint32_t start = pos, end = pos;
        while (end < len && text[end] != '\n')
            end++;
        pos = end + 1;
        if (end > start && text[end - 1] == '\r')
            end--;
        while (start < end && (text[start] == ' ' || text[start] == '\t'))
            start++;
        if (end - start <= key_len || text[start + key_len] != '=')
            continue;
        uint32_t k = 0;
        while (k < key_len && text[start + k] == key[k])
            k++;
        if (k == key_len)
            return unquote(text, start + key_len + 1, end, out, size);
    }
    return -1;
}

/* The first of keys that .osrel has with a value that is not empty. */
static int32_t first_value(const char *osrel, uint32_t len, const char *const *keys, int n,
                           char *out, uint32_t size)
{
    for (int i = 0; i < n; i++) {
        int32_t r = uki_osrel_value(osrel, len, keys[i], out, size);
        if (r > 0)
            return r;
    }
    out[0] = 0;
    return 0;
}

static int copy(char *field, uint32_t size, const char *src, uint32_t n)
{
    if (n >= size)
        return 0;
    for (uint32_t i = 0; i < n; i++)
        field[i] = src[i];
    field[n] = 0;
    return 1;
}

/* The command line: line ends inside made blanks, trailing space dropped. */
static int put_cmdline(struct boot_entry *e, const char *s, uint32_t len)
{
    len = text_len(s, len);
    while (len &&
           (s[len - 1] == ' ' || s[len - 1] == '\t' || s[len - 1] == '\n' || s[len - 1] == '\r'))
        len--;
    if (!copy(e->options, ENTRY_OPTIONS_SIZE, s, len))
        return 0;
    for (uint32_t i = 0; i < len; i++)
        if (e->options[i] == '\n' || e->options[i] == '\r')
            e->options[i] = ' ';
    return 1;
}

int uki_entry(struct boot_entry *e, const char *name, uint32_t name_len, const char *osrel,
              uint32_t osrel_len, const char *uname, uint32_t uname_len, const char *cmdline,
              uint32_t cmdline_len)
{
    static const char *const title_keys[] = {"PRETTY_NAME", "IMAGE_ID", "NAME", "ID"};
    static const char *const version_keys[] = {"IMAGE_VERSION", "VERSION_ID", "BUILD_ID"};
    static const char *const sort_keys[] = {"IMAGE_ID", "ID"};
    char *p = (char *)e;
    for (uint32_t i = 0; i < sizeof *e; i++)
        p[i] = 0;
    if (!copy(e->id, ENTRY_ID_SIZE, name, name_len))
        return 0;
    uname_len = text_len(uname, uname_len);
    while (uname_len && (uname[uname_len - 1] == '\n' || uname[uname_len - 1] == ' '))
        uname_len--;
    if (uname_len) {
        if (!copy(e->version, ENTRY_FIELD_SIZE, uname, uname_len))
            return 0;
    } else {
        first_value(osrel, osrel_len, version_keys, 3, e->version, ENTRY_FIELD_SIZE);
    }
    first_value(osrel, osrel_len, sort_keys, 2, e->sort_key, ENTRY_FIELD_SIZE);
    if (!first_value(osrel, osrel_len, title_keys, 4, e->title, ENTRY_TITLE_SIZE) &&
        !copy(e->title, ENTRY_TITLE_SIZE, name, name_len))
        return 0;
    uint32_t t = text_len(e->title, ENTRY_TITLE_SIZE), v = text_len(e->version, ENTRY_FIELD_SIZE);
    if (v && t + 3 + v < ENTRY_TITLE_SIZE) {
        e->title[t] = ' ';
        e->title[t + 1] = '(';
        copy(e->title + t + 2, v + 1, e->version, v);
        e->title[t + 2 + v] = ')';
        e->title[t + 3 + v] = 0;
    }
    e->uki = 1;
    return put_cmdline(e, cmdline, cmdline_len);
}
