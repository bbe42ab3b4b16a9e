#include "images/loader/core/uki_scan.h"

#include "images/entries/uki.h"
#include "images/loader/core/console.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"

static const char uki_dir[] = "/EFI/Linux";

struct uki_names {
    char (*name)[ENTRY_ID_SIZE];
    int count, room;
};

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 'a' - 'A') : c; }

/* NAME.efi, any letter case, not starting with '.'. */
static int collect(void *ctx, const char *name, uint32_t len, int type)
{
    struct uki_names *n = (struct uki_names *)ctx;
    if (type != FS_TYPE_FILE || len < 5 || len >= ENTRY_ID_SIZE || name[0] == '.' ||
        name[len - 4] != '.' || lower(name[len - 3]) != 'e' || lower(name[len - 2]) != 'f' ||
        lower(name[len - 1]) != 'i' || n->count == n->room)
        return 0;
    memcpy(n->name[n->count], name, len);
    n->name[n->count][len] = 0;
    ++n->count;
    return 0;
}

/* Reads a section's first max bytes into buf; the length read, 0 when the
 * image has none, -1 after a read error. */
static int32_t read_section(struct fs_volume *v, const struct fs_file *f,
                            const struct uki_section *s, char *buf, uint32_t max)
{
    uint32_t len = s->size < max ? s->size : max;
    if (!len)
        return 0;
    return v->ops->read(v, f, s->offset, buf, len) == (int32_t)len ? (int32_t)len : -1;
}

int uki_read_layout(struct fs_volume *v, const struct fs_file *f, const char *path, uint8_t *head,
                    struct uki_layout *l)
{
    uint32_t want = f->size < UKI_HEAD_SIZE ? (uint32_t)f->size : UKI_HEAD_SIZE;
    int32_t got = v->ops->read(v, f, 0, head, want);
    if (got != (int32_t)want) {
        console_printf("Cannot read %s: %s\n", path, fs_error_text(got < 0 ? got : FS_E_IO));
        return -1;
    }
    int r = uki_layout_parse(head, want, f->size, l);
    if (r != UKI_OK) {
        console_printf("%s: %s\n", path, uki_error(r));
        return -1;
    }
    return 0;
}

/* The text the entry is made of, read from the image at path. */
static int read_image(struct fs_volume *v, const char *path, struct boot_entry *e, const char *name,
                      uint8_t *head, char *osrel)
{
    static char uname[UKI_UNAME_MAX], cmdline[UKI_CMDLINE_MAX];
    struct fs_file f;
    struct uki_layout l;
    int r = fs_open(v, path, &f);
    if (r < 0) {
        console_printf("Cannot open %s: %s\n", path, fs_error_text(r));
        return -1;
    }
    if (f.type != FS_TYPE_FILE || uki_read_layout(v, &f, path, head, &l) < 0)
        return -1;
    int32_t o = read_section(v, &f, &l.section[UKI_OSREL], osrel, UKI_OSREL_MAX);
    int32_t u = read_section(v, &f, &l.section[UKI_UNAME], uname, sizeof uname);
    int32_t c = read_section(v, &f, &l.section[UKI_CMDLINE], cmdline, sizeof cmdline);
    if (o < 0 || u < 0 || c < 0) {
        console_printf("Cannot read %s: %s\n", path, fs_error_text(FS_E_IO));
        return -1;
    }
    if (!uki_entry(e, name, (uint32_t)strlen(name), osrel, (uint32_t)o, uname, (uint32_t)u, cmdline,
                   (uint32_t)c)) {
        console_printf("%s: a value too long, not shown\n", path);
        return -1;
    }
    return 0;
}

static int holds_images(int from)
{
#if defined(KIT_FIRMWARE_EFI)
    return firmware_uki_volume(from);
#else
    return !from;
#endif
}

int uki_scan(struct fs_volume *v, int from, struct menu *m)
{
    static char path[sizeof uki_dir + ENTRY_ID_SIZE];
    struct fs_file dir;
    if (!holds_images(from) || m->count >= ENTRIES_MAX || fs_open(v, uki_dir, &dir) < 0 ||
        dir.type != FS_TYPE_DIR)
        return 0;
    struct uki_names names = {heap_alloc(ENTRIES_MAX * ENTRY_ID_SIZE), 0, ENTRIES_MAX - m->count};
    uint8_t *head = heap_alloc(UKI_HEAD_SIZE);
    char *osrel = heap_alloc(UKI_OSREL_MAX);
    if (!names.name || !head || !osrel)
        return 0;
    int r = v->ops->readdir(v, &dir, collect, &names);
    if (r < 0)
        console_printf("Cannot list %s: %s\n", uki_dir, fs_error_text(r));
    int added = 0;
    for (int i = 0; i < names.count && m->count < ENTRIES_MAX; ++i) {
        const char *name = names.name[i];
        if (entries_find(m->list, m->order, m->count, name, (uint32_t)strlen(name)) >= 0) {
            console_printf("%s on volume %d: not shown, an earlier volume has it\n", name,
                           from + 1);
            continue;
        }
        uint32_t n = sizeof uki_dir - 1;
        memcpy(path, uki_dir, n);
        path[n] = '/';
        memcpy(path + n + 1, name, strlen(name) + 1);
        struct boot_entry *e = &m->list[m->count];
        if (read_image(v, path, e, name, head, osrel) < 0)
            continue;
        memcpy((int)FIRMWARE_ENTRIES == ENTRY_FOR_EFI ? e->efi : e->linux_path, path,
               strlen(path) + 1);
        m->order[m->count] = m->count;
        m->from[m->count] = (uint8_t)from;
        ++m->count;
        ++added;
    }
    return added;
}

void uki_lock(struct menu *m)
{
#if defined(KIT_FIRMWARE_EFI)
    if (!firmware_secure_boot())
        return;
    for (int i = 0; i < m->count; ++i)
        if (m->list[i].uki)
            m->list[i].uki = ENTRY_UKI_LOCKED;
#else
    (void)m;
#endif
}

void uki_set_options(struct boot_entry *e, const char *cmdline)
{
    uint32_t n = e->uki == ENTRY_UKI_LOCKED ? 0 : (uint32_t)strlen(cmdline);
    if (n >= ENTRY_OPTIONS_SIZE)
        n = ENTRY_OPTIONS_SIZE - 1;
    memcpy(e->options, cmdline, n);
    e->options[n] = 0;
}
