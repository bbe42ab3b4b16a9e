#include "images/loader/core/menu.h"

#include "images/entries/entry_file.h"
#include "images/loader/core/auto_entries.h"
#include "images/loader/core/console.h"
#include "images/loader/core/editor_gate.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"
#include "images/loader/core/password.h"
#include "images/loader/core/uki_scan.h"

/* Where the entries live while the menu runs (the firmware's memory until
 * a kernel is loaded), the entry files' text after them. */
#define MENU_MEMORY (ENTRIES_MAX * sizeof(struct boot_entry) + ENTRY_TEXT_MAX)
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
        const char *id = names->name[i], *text;
        uint32_t id_len = (uint32_t)strlen(id);
        int left, done; /* the id is the name without its boot counter */
        uint32_t base = entry_counter_split(id, id_len, &left, &done);
        if (FIRMWARE_VOLUMES > 1 && entries_find(m->list, m->order, m->count, id, base) >= 0) {
            console_printf("%s on volume %d: not shown, an earlier volume has it\n", id, from + 1);
            continue;
        }
        int r = entry_file_read(v, loader_path(path, m->root[from], "entries/", id), CONF_BUFFER,
                                &text, &len);
        if (r < 0) {
            console_printf("Cannot read %s: %s\n", path, entry_file_error(r));
            continue;
        }
        struct boot_entry *e = &m->list[m->count];
        int why;
        if (entry_parse_for(e, FIRMWARE_ENTRIES, id, id_len, text, len, &why)) {
            m->order[m->count] = m->count;
            m->from[m->count] = (uint8_t)from;
            ++m->count;
        }
    }
}

static void load_conf(struct fs_volume *v, const char *root, struct menu *m)
{
    static char path[64];
    const char *text = CONF_BUFFER;
    uint32_t len = 0;
    if (entry_file_read(v, loader_path(path, root, "loader.conf", 0), CONF_BUFFER, &text, &len) < 0)
        len = 0;
    loader_conf_parse(&m->conf, text, len);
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
    /* Unified kernel images after the entry files; loader.conf beside
     * them when they are the first entries found. */
    int files = m->count - before;
    if (uki_scan(v, from, m) && !before && !files)
        load_conf(v, "", m);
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
        if (v[i].ops)
            scan_volume(&v[i], i, m, &names);
    if (!m->count && n && v[0].ops)
        load_conf(&v[0], "", m); /* beside no entries: the start partition's */
    firmware_auto_entries(v, n < FIRMWARE_VOLUMES ? n : FIRMWARE_VOLUMES, m);
    uki_lock(m);
    entries_sort(m->list, m->order, m->count);
    menu_auto_last(m);
    heap_release(mark);
    return m->count ? 0 : -1;
}

static const char *entry_title(const struct boot_entry *e)
{
    return e->title[0] ? e->title : e->id;
}

/* The screen: the title, a sign for entries above the window, the window
 * over the list, a sign for entries below it, the keys, and the countdown
 * (or the command-line editor) at the bottom. */
enum {
    ROW_ABOVE = 1,
    ROW_LIST = 2,
    LIST_ROWS = 20,
    ROW_BELOW = ROW_LIST + LIST_ROWS,
    ROW_HELP = ROW_BELOW + 1,
    ROW_EDIT = ROW_HELP, /* the editor's text, its keys above it */
    ROW_LAST = CONSOLE_ROWS - 1,
    EDIT_COLS = CONSOLE_COLS - 4, /* "> " or "><", the text, a '>' when there is more */
};

/* The selection and the first entry in the window. */
static struct {
    int sel, top;
} view;

static void row_start(int row)
{
    console_goto(row, 0);
    console_clear_eol();
}

static void draw_entry(const struct menu *m, int pos)
{
    int sel = pos == view.sel;
    console_goto(ROW_LIST + pos - view.top, 0);
    console_attr(sel ? 0x70 : 0x07);
    if (pos < 9)
        console_printf("%c %d  ", sel ? '>' : ' ', pos + 1);
    else
        console_puts(sel ? ">    " : "     ");
    console_text(entry_title(&m->list[m->order[pos]]), CONSOLE_COLS - 6);
    console_attr(0x07);
    console_clear_eol();
}

/* format has the number of entries out of the window. */
static void draw_sign(int row, int n, const char *format)
{
    row_start(row);
    if (n > 0)
        console_printf(format, n);
}

static void draw_window(const struct menu *m)
{
    for (int pos = view.top; pos < m->count && pos < view.top + LIST_ROWS; ++pos)
        draw_entry(m, pos);
    draw_sign(ROW_ABOVE, view.top, "  ^ %d more above");
    draw_sign(ROW_BELOW, m->count - view.top - LIST_ROWS, "  v %d more below");
}

/* The help row; "e" only when the editor gate can let editing start (not
 * under "editor no", nor with a password form that is not one). */
static void draw_help(const struct loader_conf *c)
{
    uint32_t form_len = (uint32_t)strlen(c->editor_password);
    console_goto(ROW_HELP, 0);
    console_puts("Up and down or 1-9 choose, Enter boots");
    if (!c->editor_off && (!form_len || password_form_valid(c->editor_password, form_len)))
        console_puts(", e edits the command line");
    console_putc('.');
}

static void draw(const struct menu *m)
{
    console_clear();
    console_puts("TARVOKEN boot menu");
    draw_window(m);
    draw_help(&m->conf);
}

/* Moves the selection to pos (within the list); redraws the two entries
 * that changed, or the window when it has to move. */
static void select_entry(const struct menu *m, int pos)
{
    int old = view.sel, top = view.top;
    view.sel = pos;
    if (pos < top)
        top = pos;
    if (pos >= top + LIST_ROWS)
        top = pos - LIST_ROWS + 1;
    if (top != view.top) {
        view.top = top;
        draw_window(m);
    } else {
        draw_entry(m, old);
        draw_entry(m, pos);
    }
}

static char shown_char(char c) { return c >= 0x20 && c < 0x7f ? c : '?'; }

/* The editor's row: the part of the line around the cursor, which the
 * window follows when the line is wider than the screen. */
static void draw_line(const char *text, uint32_t len, uint32_t cur, uint32_t *off)
{
    if (cur < *off)
        *off = cur;
    if (cur >= *off + EDIT_COLS)
        *off = cur - EDIT_COLS + 1;
    console_goto(ROW_EDIT, 0);
    console_putc('>');
    console_putc(*off ? '<' : ' ');
    for (uint32_t i = *off; i < len && i < *off + EDIT_COLS; ++i)
        console_putc(shown_char(text[i]));
    console_clear_eol();
    if (len > *off + EDIT_COLS) {
        console_goto(ROW_EDIT, 2 + EDIT_COLS);
        console_putc('>');
    }
    console_goto(ROW_EDIT, 2 + (int)(cur - *off));
    console_flush();
}

/* The command-line editor: Enter keeps the text, Esc drops it. */
static int edit_line(char *text, uint32_t size)
{
    uint32_t len = (uint32_t)strlen(text), cur = len, off = 0;
    row_start(ROW_EDIT - 1);
    console_puts("Edit the command line for this boot; Enter boots, Esc goes back.");
    row_start(ROW_LAST);
    for (;;) {
        draw_line(text, len, cur, &off);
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

/* Counts down to a deadline fixed at the start, so that waits that end a
 * little late do not add up; returns the key that stopped it, or KEY_NONE
 * at zero. */
static int countdown(int seconds)
{
    uint32_t start = console_clock_ms(), total = (uint32_t)seconds * 1000;
    uint32_t shown = 0;
    for (;;) {
        uint32_t gone = console_clock_ms() - start;
        if (gone >= total)
            return KEY_NONE;
        uint32_t rest = total - gone, left = (rest + 999) / 1000;
        if (left != shown) {
            row_start(ROW_LAST);
            console_printf("Booting the selected entry in %u s.", left);
            shown = left;
        }
        /* Until the shown number changes. */
        int k = console_getkey((int32_t)(rest - (left - 1) * 1000));
        if (k != KEY_NONE) {
            row_start(ROW_LAST);
            return k;
        }
    }
}

/* v within 0 to max (0 when max is below 0). */
static int clamp(int v, int max)
{
    if (v > max)
        v = max;
    return v < 0 ? 0 : v;
}

static int choose(const struct menu *m, int timeout, char *cmdline, uint32_t size, int *picked,
                  int *edited)
{
    draw(m);
    int k = timeout >= 0 ? countdown(timeout) : console_getkey(-1);
    *picked = k != KEY_NONE;
    for (;;) {
        int pos = view.sel;
        if (k == KEY_NONE || k == KEY_ENTER)
            return pos;
        if (k >= '1' && k <= '9' && k - '1' < m->count)
            return k - '1';
        if (k == KEY_UP)
            --pos;
        else if (k == KEY_DOWN)
            ++pos;
        else if (k == KEY_PAGEUP)
            pos -= LIST_ROWS;
        else if (k == KEY_PAGEDOWN)
            pos += LIST_ROWS;
        else if (k == KEY_HOME)
            pos = 0;
        else if (k == KEY_END)
            pos = m->count - 1;
#ifndef KIT_FIRMWARE_BIOS
        /* Only the EFI loader locks images (under Secure Boot). */
        else if (k == 'e' && m->list[m->order[pos]].uki == ENTRY_UKI_LOCKED) {
            row_start(ROW_LAST);
            console_puts("Secure Boot: this image's own command line holds.");
        }
#endif
        else if (k == 'e' && !editor_gate(&m->conf))
            draw(m);
        else if (k == 'e') {
            const char *opts = m->list[m->order[pos]].options;
            uint32_t n = (uint32_t)strlen(opts);
            if (n >= size)
                n = size - 1;
            memcpy(cmdline, opts, n);
            cmdline[n] = 0;
            if (edit_line(cmdline, size)) {
                *edited = 1;
                return pos;
            }
            draw(m);
        }
        pos = clamp(pos, m->count - 1);
        if (pos != view.sel)
            select_entry(m, pos);
        console_flush();
        k = console_getkey(-1);
    }
}

int menu_choose(const struct menu *m, int def, int timeout, char *cmdline, uint32_t size,
                int *picked, int *edited)
{
    *edited = 0;
    view.sel = def;
    view.top = clamp(def < LIST_ROWS ? 0 : def - LIST_ROWS / 2, m->count - LIST_ROWS);
    int pos = choose(m, timeout, cmdline, size, picked, edited);
    /* What follows is written below the menu, as on a terminal. */
    row_start(ROW_LAST);
    return pos;
}
