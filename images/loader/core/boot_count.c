/* Boot counting. The loader reads file systems only, so it cannot rename
 * an entry file to count a try; it keeps what it counted in the ADV
 * instead, as one record of lines "N NAME" (N tries taken from the entry
 * file NAME.conf, whose name keeps its counter), the line of the entry
 * started at the last boot marked "*N NAME". An entry file renamed since
 * (a good boot takes the counter off, a bad one sets it to +0) no longer
 * matches its line, which is dropped. */
#include "images/loader/core/boot_count.h"

#include "images/loader/core/adv.h"
#include "images/loader/core/auto_entries.h"
#include "images/loader/core/console.h"
#include "images/loader/core/mem.h"

enum { RECORD_MAX = 255, NAME_MAX_LEN = ENTRY_ID_SIZE + ENTRY_COUNTER_SIZE };

struct line {
    uint32_t at, len; /* the whole line in the record, '\n' not included */
    uint32_t name, name_len;
    int tries;
};

/* The next line of rec from *pos; 0 at the end. */
static int next_line(const char *rec, uint32_t len, uint32_t *pos, struct line *l)
{
    if (*pos >= len)
        return 0;
    uint32_t i = *pos;
    l->at = i;
    if (rec[i] == '*')
        ++i;
    l->tries = 0;
    while (i < len && rec[i] >= '0' && rec[i] <= '9' && l->tries < 10000)
        l->tries = l->tries * 10 + (rec[i++] - '0');
    if (i < len && rec[i] == ' ')
        ++i;
    l->name = i;
    while (i < len && rec[i] != '\n')
        ++i;
    l->name_len = i - l->name;
    l->len = i - l->at;
    *pos = i + 1;
    return 1;
}

/* The entry file's name without ".conf": the id and the counter. */
static uint32_t file_name(const struct boot_entry *e, char *buf)
{
    uint32_t n = (uint32_t)strlen(e->id), c = (uint32_t)strlen(e->counter);
    memcpy(buf, e->id, n);
    memcpy(buf + n, e->counter, c);
    buf[n + c] = 0;
    return n + c;
}

static int same_file(const struct boot_entry *e, const char *name, uint32_t len)
{
    static char buf[NAME_MAX_LEN];
    return e->counter[0] && file_name(e, buf) == len && !memcmp(buf, name, len);
}

/* The counted entry whose file is name, or -1. */
static int entry_of(const struct menu *m, const char *name, uint32_t len)
{
    for (int i = 0; i < m->count; ++i)
        if (same_file(&m->list[i], name, len))
            return i;
    return -1;
}

static uint32_t put_number(char *out, int v)
{
    char digits[8];
    uint32_t n = 0, k = 0;
    do
        digits[n++] = (char)('0' + v % 10);
    while ((v /= 10) && n < sizeof digits);
    while (n)
        out[k++] = digits[--n];
    return k;
}

/* Writes the record again: the line "*tries NAME" when name is given,
 * then the old lines of the entries still there other than list[skip],
 * unmarked when unmark is set (and then without the lines of no tries).
 * Only when it differs from what the ADV holds; -1 when it cannot be
 * written. */
static int rewrite(const struct menu *m, const char *name, int skip, int tries, int unmark)
{
    static char out[RECORD_MAX + NAME_MAX_LEN + 16];
    uint32_t len = 0, n = 0, pos = 0;
    const char *rec = adv_get(ADV_TAG_BOOT_COUNT, &len);
    struct line l;
    if (name) {
        uint32_t k = (uint32_t)strlen(name);
        out[n++] = '*';
        n += put_number(out + n, tries);
        out[n++] = ' ';
        memcpy(out + n, name, k);
        n += k;
        out[n++] = '\n';
    }
    while (rec && next_line(rec, len, &pos, &l)) {
        int i = entry_of(m, rec + l.name, l.name_len);
        if (i < 0 || i == skip || n + l.len + 1 > RECORD_MAX || (unmark && !l.tries))
            continue;
        if (rec[l.at] == '*' && unmark) /* no longer the one started last */
            memcpy(out + n, rec + l.at + 1, l.len - 1), n += l.len - 1;
        else
            memcpy(out + n, rec + l.at, l.len), n += l.len;
        out[n++] = '\n';
    }
    if (n > RECORD_MAX)
        n = 0; /* a name too long for the record: the try is not kept */
    if ((rec ? len : 0) == n && (!n || !memcmp(rec, out, n)))
        return 0;
    return adv_set(ADV_TAG_BOOT_COUNT, out, n) < 0 || adv_store() < 0 ? -1 : 0;
}

/* The tries the ADV holds for the entry's file. */
static int tries_taken(const struct boot_entry *e)
{
    uint32_t len, pos = 0;
    const char *rec = adv_get(ADV_TAG_BOOT_COUNT, &len);
    struct line l;
    while (rec && next_line(rec, len, &pos, &l))
        if (same_file(e, rec + l.name, l.name_len))
            return l.tries;
    return 0;
}

void boot_count_apply(struct menu *m)
{
    int changed = 0;
    for (int i = 0; i < m->count; ++i) {
        struct boot_entry *e = &m->list[i];
        int taken = e->counter[0] ? tries_taken(e) : 0;
        if (!taken)
            continue;
        e->tries_left = e->tries_left > taken ? e->tries_left - taken : 0;
        e->tries_done += taken;
        changed = 1;
    }
    if (changed) { /* in the menu's order again, the automatic entries last */
        entries_sort(m->list, m->order, m->count);
        menu_auto_last(m);
    }
    uint32_t len;
    if (adv_get(ADV_TAG_BOOT_COUNT, &len))
        rewrite(m, 0, -1, 0, 0); /* drops the lines of files that are gone */
}

static int out_of_tries(const struct boot_entry *e) { return e->counter[0] && e->tries_left <= 0; }

int boot_count_default(const struct menu *m, int def)
{
    if (def < 0 || !out_of_tries(&m->list[m->order[def]]))
        return def;
    for (int pos = 0; pos < m->count; ++pos)
        if (!out_of_tries(&m->list[m->order[pos]]))
            return pos;
    return def;
}

#if defined(KIT_FIRMWARE_EFI)
/* "ROOT/loader/entries/NAME.conf" into path (size bytes); "" when too long. */
static void entry_path(char *path, uint32_t size, const char *root, const char *name)
{
    uint32_t r = (uint32_t)strlen(root), n = (uint32_t)strlen(name);
    path[0] = 0;
    if (r + 16 + n + 6 > size)
        return;
    memcpy(path, root, r);
    memcpy(path + r, "/loader/entries/", 16);
    memcpy(path + r + 16, name, n);
    memcpy(path + r + 16 + n, ".conf", 6);
}

/* The entry file's name once a try is taken: "ID+LEFT-DONE". */
static void counted_name(const struct boot_entry *e, char *out)
{
    uint32_t n = (uint32_t)strlen(e->id);
    memcpy(out, e->id, n);
    out[n++] = '+';
    n += put_number(out + n, e->tries_left - 1);
    out[n++] = '-';
    n += put_number(out + n, e->tries_done + 1);
    memcpy(out + n, ".conf", 6);
}

/* Takes the try by renaming the file, where the firmware can: 0 when done,
 * path then naming the file's new name. */
static int take_by_rename(const struct menu *m, int i, struct fs_volume *v, char *path,
                          uint32_t size, const char *root)
{
    static char renamed[NAME_MAX_LEN + 16];
    counted_name(&m->list[i], renamed);
    if (!path[0] || firmware_rename(v, path, renamed) < 0)
        return -1;
    renamed[strlen(renamed) - 5] = 0; /* the ADV names it without ".conf" */
    rewrite(m, renamed, i, 0, 1);     /* the mark only: where there is an ADV */
    entry_path(path, size, root, renamed);
    return 0;
}
#else
static void entry_path(char *path, uint32_t size, const char *root, const char *name)
{
    (void)size, (void)root, (void)name;
    path[0] = 0; /* no one to tell it to */
}

static int take_by_rename(const struct menu *m, int i, struct fs_volume *v, char *path,
                          uint32_t size, const char *root)
{
    (void)m, (void)i, (void)v, (void)path, (void)size, (void)root;
    return -1; /* the BIOS loader writes no file system */
}
#endif

void boot_count_try(const struct menu *m, int pos, struct fs_volume *v, char *path, uint32_t size)
{
    static char name[NAME_MAX_LEN];
    int i = m->order[pos];
    const struct boot_entry *e = &m->list[i];
    const char *root = m->root[FIRMWARE_VOLUMES > 1 ? m->from[i] : 0];
    path[0] = 0;
    if (!e->counter[0]) {
        rewrite(m, 0, -1, 0, 1);
        return;
    }
    int taken = tries_taken(e);
    file_name(e, name);
    entry_path(path, size, root, name);
    if (e->tries_left > 0) {
        console_printf("Boot counting: %s, %d %s left after this one\n", e->id, e->tries_left - 1,
                       e->tries_left == 2 ? "try" : "tries");
        if (take_by_rename(m, i, v, path, size, root) == 0)
            return;
        ++taken;
    }
    if (rewrite(m, name, i, taken, 1) < 0 && taken)
        console_puts("Boot counting: cannot write the ADV, the try is not counted\n");
}
