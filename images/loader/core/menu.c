#include "images/loader/core/menu.h"

#include "images/loader/core/console.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"

enum { CONF_MAX = 16384 };

/* Where the entries live while the menu runs (the firmware's memory until
 * a kernel is loaded), the entry files' text after them. */
#define MENU_MEMORY (ENTRIES_MAX * sizeof(struct boot_entry) + CONF_MAX)
#define CONF_BUFFER ((char *)menu_memory + ENTRIES_MAX * sizeof(struct boot_entry))
static void *menu_memory;

struct names {
    char (*name)[ENTRY_ID_SIZE];
    int count;
    int dropped;
};

static int collect_name(void *ctx, const char *name, uint32_t len, int type)
{
    struct names *n = (struct names *)ctx;
    int32_t id_len = entry_file_id(name, len, type == FS_TYPE_DIR);
    if (id_len < 0)
        return 0;
    if (id_len >= ENTRY_ID_SIZE || n->count == ENTRIES_MAX) {
        ++n->dropped;
        return 0;
    }
    memcpy(n->name[n->count], name, (uint32_t)id_len);
    n->name[n->count][id_len] = 0;
    ++n->count;
    return 0;
}

static int read_text(struct fs_volume *v, const char *path, uint32_t *len)
{
    struct fs_file f;
    int r = fs_open(v, path, &f);
    if (r < 0)
        return r;
    if (f.type != FS_TYPE_FILE)
        return FS_E_ISDIR;
    if (f.size > CONF_MAX)
        return FS_E_NAMETOOLONG;
    int32_t got = fs_read_all(v, &f, CONF_BUFFER, CONF_MAX);
    if (got < 0)
        return got;
    *len = (uint32_t)got;
    return 0;
}

/* "<root>/loader/<rest>" into buf. */
static const char *loader_path(char *buf, const char *root, const char *rest, const char *id)
{
    uint32_t n = 0;
    for (const char *s = root; *s; ++s)
        buf[n++] = *s;
    for (const char *s = "/loader/"; *s; ++s)
        buf[n++] = *s;
    for (const char *s = rest; *s; ++s)
        buf[n++] = *s;
    if (id) {
        for (const char *s = id; *s; ++s)
            buf[n++] = *s;
        for (const char *s = ".conf"; *s; ++s)
            buf[n++] = *s;
    }
    buf[n] = 0;
    return buf;
}

static void load_entries(struct fs_volume *v, int from, struct menu *m, const struct names *names)
{
    static char path[ENTRY_ID_SIZE + 64];
    for (int i = 0; i < names->count && m->count < ENTRIES_MAX; ++i) {
        uint32_t len;
        const char *id = names->name[i];
        uint32_t id_len = (uint32_t)strlen(id);
        if (FIRMWARE_VOLUMES > 1 && entries_find(m->list, m->order, m->count, id, id_len) >= 0) {
            console_printf("%s on volume %d: not shown, an earlier volume has it\n", id, from + 1);
            continue;
        }
        int r = read_text(v, loader_path(path, m->root[from], "entries/", id), &len);
        if (r < 0) {
            console_printf("Cannot read %s: %s\n", path, fs_error_text(r));
            continue;
        }
        struct boot_entry *e = &m->list[m->count];
        int why;
        if (entry_parse_for(e, FIRMWARE_ENTRIES, id, id_len, CONF_BUFFER, len, &why)) {
            m->order[m->count] = m->count;
            m->from[m->count] = (uint8_t)from;
            ++m->count;
        }
    }
}

static void load_conf(struct fs_volume *v, const char *root, struct menu *m)
{
    static char path[64];
    uint32_t len = 0;
    if (read_text(v, loader_path(path, root, "loader.conf", 0), &len) < 0)
        len = 0;
    loader_conf_parse(&m->conf, CONF_BUFFER, len);
}

/* The entries of volume from, below its root or below /boot. */
static void scan_volume(struct fs_volume *v, int from, struct menu *m, struct names *names)
{
    static const char *const roots[] = {"", "/boot"};
    static char path[64];
    int before = m->count;
    for (unsigned i = 0; i < 2 && m->count == before; ++i) {
        struct fs_file dir;
        m->root[from] = roots[i];
        if (fs_open(v, loader_path(path, roots[i], "entries", 0), &dir) < 0 ||
            dir.type != FS_TYPE_DIR)
            continue;
        names->count = names->dropped = 0;
        int r = v->ops->readdir(v, &dir, collect_name, names);
        if (r < 0)
            console_printf("Cannot list %s: %s\n", path, fs_error_text(r));
        if (names->dropped)
            console_printf("%s: %d entries not shown (more than %d, or long names)\n", path,
                           names->dropped, ENTRIES_MAX);
        load_entries(v, from, m, names);
        if (m->count && !before)
            load_conf(v, roots[i], m);
    }
}

int menu_scan(struct fs_volume *v, int n, struct menu *m)
{
    uint32_t mark = heap_mark();
    struct names names = {heap_alloc(ENTRIES_MAX * ENTRY_ID_SIZE), 0, 0};
    if (!menu_memory)
        menu_memory = firmware_menu_memory(MENU_MEMORY);
    m->list = (struct boot_entry *)menu_memory;
    m->count = 0;
    if (!names.name || !m->list)
        return -1;
    for (int i = 0; i < n && i < FIRMWARE_VOLUMES; ++i)
        scan_volume(&v[i], i, m, &names);
    entries_sort(m->list, m->order, m->count);
    heap_release(mark);
    return m->count ? 0 : -1;
}

static const char *entry_title(const struct boot_entry *e)
{
    return e->title[0] ? e->title : e->id;
}

static void draw(const struct menu *m, int sel)
{
    console_clear();
    console_puts("TARVOKEN boot menu\n\n");
    for (int i = 0; i < m->count; ++i) {
        console_attr(i == sel ? 0x70 : 0x07);
        if (i < 9)
            console_printf("%c %d  %s", i == sel ? '>' : ' ', i + 1, entry_title(&m->list[m->order[i]]));
        else
            console_printf("%c    %s", i == sel ? '>' : ' ', entry_title(&m->list[m->order[i]]));
        console_attr(0x07);
        console_putc('\n');
    }
    console_puts("\nUp and down or 1-9 choose, Enter boots, e edits the command line.\n");
}

/* The command-line editor: Enter keeps the text, Esc drops it. */
static int edit_line(char *text, uint32_t size)
{
    uint32_t len = (uint32_t)strlen(text), cur = len;
    console_puts("\nEdit the command line for this boot; Enter boots, Esc goes back.\n");
    for (;;) {
        console_puts("\r> ");
        console_write(text, len);
        console_puts("  \b\b");
        for (uint32_t i = cur; i < len; ++i)
            console_putc('\b');
        int k = console_getkey(-1);
        if (k == KEY_ENTER)
            return 1;
        if (k == KEY_ESC)
            return 0;
        if (k == KEY_LEFT && cur)
            --cur;
        else if (k == KEY_RIGHT && cur < len)
            ++cur;
        else if (k == KEY_HOME)
            cur = 0;
        else if (k == KEY_END)
            cur = len;
        else if ((k == KEY_BACKSPACE && cur) || (k == KEY_DELETE && cur < len)) {
            if (k == KEY_BACKSPACE)
                --cur;
            memmove(text + cur, text + cur + 1, len - cur);
            --len;
        } else if (k >= 0x20 && k < 0x7f && len + 1 < size) {
            memmove(text + cur + 1, text + cur, len - cur + 1);
            text[cur++] = (char)k;
            ++len;
        }
    }
}

/* Counts down; returns the key that stopped it, or KEY_NONE at zero. */
static int countdown(int seconds)
{
    for (int left = seconds; left > 0; --left) {
        console_printf("\rBooting the selected entry in %d s. ", left);
        int k = console_getkey(1000);
        if (k != KEY_NONE) {
            console_puts("\r                                      \r");
            return k;
        }
    }
    console_putc('\n');
    return KEY_NONE;
}

int menu_choose(const struct menu *m, int def, int timeout, char *cmdline, uint32_t size,
                int *picked, int *edited)
{
    int sel = def;
    *edited = 0;
    draw(m, sel);
    int k = timeout >= 0 ? countdown(timeout) : console_getkey(-1);
    *picked = k != KEY_NONE;
    for (;;) {
        if (k == KEY_NONE || k == KEY_ENTER)
            return sel;
        if (k >= '1' && k <= '9' && k - '1' < m->count)
            return k - '1';
        int moved = 0;
        if (k == KEY_UP && sel > 0)
            --sel, moved = 1;
        else if (k == KEY_DOWN && sel + 1 < m->count)
            ++sel, moved = 1;
        else if (k == 'e') {
            const char *opts = m->list[m->order[sel]].options;
            uint32_t n = (uint32_t)strlen(opts);
            if (n >= size)
                n = size - 1;
            memcpy(cmdline, opts, n);
            cmdline[n] = 0;
            if (edit_line(cmdline, size)) {
                *edited = 1;
                console_putc('\n');
                return sel;
            }
            moved = 1;
        }
        if (moved)
            draw(m, sel);
        k = console_getkey(-1);
    }
}
