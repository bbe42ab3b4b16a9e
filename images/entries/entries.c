/* Boot entries, loader.conf, menu order and the default entry.
 *
 * Freestanding: no library calls, no recursion, no 64-bit division. Every
 * loop is bounded by a length given by the caller or by a NUL inside a
 * fixed field, and every copy into a field checks the field's size first. */
#include "images/entries/entries.h"

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/* Plain byte order of two NUL-terminated strings: -1, 0 or 1. */
static int bytes_cmp(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    unsigned char x = (unsigned char)*a, y = (unsigned char)*b;
    return (x > y) - (x < y);
}

/* Whether the n bytes at s are the NUL-terminated word w, letter case
 * ignored when fold is set (ASCII only). */
static bool word_is(const char *s, uint32_t n, const char *w, bool fold)
{
    for (uint32_t i = 0; i < n; i++) {
        char c = s[i];
        if (fold && c >= 'A' && c <= 'Z')
            c = (char)(c + 'a' - 'A');
        if (!w[i] || c != w[i])
            return false;
    }
    return !w[n];
}

/* Copies n bytes and a NUL into a field of size bytes; false (and nothing
 * copied) when they do not fit. */
static bool put_field(char *field, uint32_t size, const char *src, uint32_t n)
{
    if (n >= size)
        return false;
    for (uint32_t i = 0; i < n; i++)
        field[i] = src[i];
    field[n] = 0;
    return true;
}

/* One line of a settings file: the key and the value, both trimmed. */
struct line {
    const char *key, *value;
    uint32_t key_len, value_len;
};

/* Takes the next line from text[*pos..len) and advances *pos past it.
 * Returns false when the text is used up; a line that holds no setting (blank,
 * comment, key without value) comes back with key_len 0. */
static bool next_line(const char *text, uint32_t len, uint32_t *pos, struct line *l)
{
    uint32_t start = *pos, end = start;
    if (start >= len)
        return false;
    while (end < len && text[end] != '\n')
        end++;
    *pos = end < len ? end + 1 : end;
    if (end > start && text[end - 1] == '\r')
        end--;
    while (start < end && is_blank(text[start]))
        start++;
    while (end > start && is_blank(text[end - 1]))
        end--;
    uint32_t k = start;
    while (k < end && !is_blank(text[k]))
        k++;
    uint32_t v = k;
    while (v < end && is_blank(text[v]))
        v++;
    l->key = text + start;
    l->key_len = k - start;
    l->value = text + v;
    l->value_len = end - v;
    /* text[start] exists whenever there is a value. */
    if (l->value_len == 0 || text[start] == '#')
        l->key_len = 0;
    return true;
}

/* Appends an options value, one space after what is there already. */
static bool add_options(struct boot_entry *e, const struct line *l)
{
    uint32_t at = 0;
    while (e->options[at])
        at++;
    uint32_t sep = at ? 1 : 0;
    if (l->value_len >= ENTRY_OPTIONS_SIZE - at - sep)
        return false;
    if (sep)
        e->options[at++] = ' ';
    return put_field(e->options + at, ENTRY_OPTIONS_SIZE - at, l->value, l->value_len);
}

/* Whether the entry is read for UEFI. A loader image built for one firmware
 * (KIT_FIRMWARE_BIOS or KIT_FIRMWARE_EFI) keeps only that firmware's rules. */
#if defined(KIT_FIRMWARE_BIOS)
#define FOR_EFI(firmware) ((void)(firmware), false)
#elif defined(KIT_FIRMWARE_EFI)
#define FOR_EFI(firmware) ((void)(firmware), true)
#else
#define FOR_EFI(firmware) ((firmware) == ENTRY_FOR_EFI)
#endif

/* A uki line: the image's path where the firmware's start path takes it;
 * beside a linux or efi line (before or after it) the entry is not shown. */
static int entry_uki_key(struct boot_entry *e, int firmware, const struct line *l)
{
    char *path = FOR_EFI(firmware) ? e->efi : e->linux_path;
    if (e->uki || e->efi[0] || e->linux_path[0])
        return ENTRY_BAD_CHAINLOAD;
    e->uki = ENTRY_UKI;
    return put_field(path, ENTRY_PATH_SIZE, l->value, l->value_len) ? ENTRY_SHOWN : ENTRY_BAD_LONG;
}

/* Applies one setting to the entry; ENTRY_SHOWN or the reason it is not. */
static int entry_key(struct boot_entry *e, int firmware, const struct line *l)
{
    static const struct {
        char name[13];
        uint16_t size, offset;
    } fields[] = {
        {"title", ENTRY_TITLE_SIZE, offsetof(struct boot_entry, title)},
        {"version", ENTRY_FIELD_SIZE, offsetof(struct boot_entry, version)},
        {"machine-id", ENTRY_FIELD_SIZE, offsetof(struct boot_entry, machine_id)},
        {"sort-key", ENTRY_FIELD_SIZE, offsetof(struct boot_entry, sort_key)},
        {"architecture", ENTRY_FIELD_SIZE, offsetof(struct boot_entry, architecture)},
        {"linux", ENTRY_PATH_SIZE, offsetof(struct boot_entry, linux_path)},
        {"chainload", ENTRY_CHAINLOAD_SIZE, offsetof(struct boot_entry, chainload)},
    };
    const char *k = l->key;
    uint32_t n = l->key_len;
    if (word_is(k, n, "uki", false) ||
        (e->uki && (word_is(k, n, "linux", false) || word_is(k, n, "efi", false))))
        return entry_uki_key(e, firmware, l);
    for (uint32_t i = 0; i < sizeof fields / sizeof fields[0]; i++)
        if (word_is(k, n, fields[i].name, false))
            return put_field((char *)e + fields[i].offset, fields[i].size, l->value, l->value_len)
                       ? ENTRY_SHOWN
                       : ENTRY_BAD_LONG;
    if (word_is(k, n, "initrd", false)) {
        if (e->initrd_count >= ENTRY_INITRDS)
            return ENTRY_BAD_MANY;
        if (!put_field(e->initrd[e->initrd_count], ENTRY_PATH_SIZE, l->value, l->value_len))
            return ENTRY_BAD_LONG;
        e->initrd_count++;
        return ENTRY_SHOWN;
    }
    if (word_is(k, n, "options", false))
        return add_options(e, l) ? ENTRY_SHOWN : ENTRY_BAD_LONG;
    if (FOR_EFI(firmware) && word_is(k, n, "efi", false))
        return put_field(e->efi, ENTRY_PATH_SIZE, l->value, l->value_len) ? ENTRY_SHOWN
                                                                          : ENTRY_BAD_LONG;
    if (word_is(k, n, "efi", false) || word_is(k, n, "devicetree", false) ||
        word_is(k, n, "devicetree-overlay", false))
        return ENTRY_BAD_FIRMWARE;
    return ENTRY_SHOWN;
}

/* An architecture this loader runs: none given, x86 or x64, and ia32 (the
 * name the entry format's list of architectures uses for 32-bit x86). The
 * loader starts 32-bit and 64-bit kernels alike through the 32-bit entry. */
static bool arch_ok(const char *a)
{
    uint32_t n = 0;
    while (a[n])
        n++;
    return !n || word_is(a, n, "x86", true) || word_is(a, n, "x64", true) ||
           word_is(a, n, "ia32", true);
}

static int entry_check(struct boot_entry *e, int firmware, const char *id, uint32_t id_len,
                       const char *text, uint32_t len)
{
    char *p = (char *)e;
    for (uint32_t i = 0; i < sizeof *e; i++)
        p[i] = 0;
    if (!put_field(e->id, ENTRY_ID_SIZE, id, id_len))
        return ENTRY_BAD_LONG;
    uint32_t base = entry_counter_split(id, id_len, &e->tries_left, &e->tries_done);
    if (base < id_len) {
        put_field(e->counter, ENTRY_COUNTER_SIZE, id + base, id_len - base);
        e->id[base] = 0;
    }
    uint32_t pos = 0;
    struct line l;
    while (next_line(text, len, &pos, &l)) {
        int why = l.key_len ? entry_key(e, firmware, &l) : ENTRY_SHOWN;
        if (why != ENTRY_SHOWN)
            return why;
    }
    if (!arch_ok(e->architecture))
        return ENTRY_BAD_ARCH;
    /* A hand-over entry starts another system's boot code: a kernel beside
     * it would leave open which of the two the entry means. */
    if (FOR_EFI(firmware)) {
        if (e->chainload[0])
            return ENTRY_BAD_FIRMWARE;
        if (e->efi[0])
            return e->linux_path[0] ? ENTRY_BAD_CHAINLOAD : ENTRY_SHOWN;
    }
    if (e->chainload[0]) {
        int part;
        if (e->linux_path[0] || entry_chainload_target(e->chainload, &part) < 0)
            return ENTRY_BAD_CHAINLOAD;
    } else if (!e->linux_path[0]) {
        return ENTRY_BAD_NO_LINUX;
    }
    return ENTRY_SHOWN;
}

int entry_chainload_target(const char *value, int *part)
{
    if (value[0] != 'h' || value[1] != 'd' || !is_digit(value[2]))
        return -1;
    const char *p = value + 3;
    int disk = value[2] - '0';
    if (disk && is_digit(*p)) /* no leading zeros */
        disk = disk * 10 + (*p++ - '0');
    *part = 0;
    if (is_blank(*p)) {
        while (is_blank(*p))
            p++;
        if (*p < '0' || *p > '4')
            return -1;
        *part = *p++ - '0';
    }
    return *p || disk > 15 ? -1 : disk;
}

int entry_parse_for(struct boot_entry *e, int firmware, const char *id, uint32_t id_len,
                    const char *text, uint32_t len, int *why)
{
    int r = entry_check(e, firmware, id, id_len, text, len);
    if (why)
        *why = r;
    return r == ENTRY_SHOWN;
}

int entry_parse(struct boot_entry *e, const char *id, uint32_t id_len, const char *text,
                uint32_t len, int *why)
{
    return entry_parse_for(e, ENTRY_FOR_BIOS, id, id_len, text, len, why);
}

static const char version_marks[] = "~-^.";

static bool version_char(char c)
{
    for (int m = 0; m < 4; m++)
        if (c == version_marks[m])
            return true;
    return is_letter(c) || is_digit(c);
}

/* A decimal number of 1 to 4 digits ending at end (exclusive), not
 * before start: its first digit's position, or end when there is none. */
static uint32_t number_before(const char *s, uint32_t start, uint32_t end, int *value)
{
    uint32_t i = end;
    while (i > start && end - i < 4 && is_digit(s[i - 1]))
        i--;
    *value = 0;
    for (uint32_t k = i; k < end; k++)
        *value = *value * 10 + (s[k] - '0');
    return i;
}

uint32_t entry_counter_split(const char *name, uint32_t len, int *left, int *done)
{
    int a, b = 0;
    uint32_t i = number_before(name, 0, len, &a);
    *left = -1;
    *done = 0;
    if (i == len || i == 0)
        return len;
    if (name[i - 1] == '-') {
        b = a;
        uint32_t j = number_before(name, 0, i - 1, &a);
        if (j == i - 1 || j == 0)
            return len;
        i = j;
    }
    if (name[i - 1] != '+' || i == 1)
        return len;
    *left = a;
    *done = b;
    return i - 1;
}

int32_t entry_file_id(const char *name, uint32_t len, bool is_dir)
{
    static const char suffix[] = ".conf";
    if (is_dir || len <= 5 || name[0] == '.')
        return -1;
    for (uint32_t i = 0; i < 5; ++i)
        if (name[len - 5 + i] != suffix[i])
            return -1;
    return (int32_t)(len - 5);
}

/* Whether a string that has mark c here is the smaller: the one with the
 * mark is, and when both have it, both step past it. 0 when neither has
 * it or both had it, else -1 or 1. */
static int mark_step(const char **a, const char **b, char c)
{
    if (**a != c && **b != c)
        return 0;
    if (**a != **b)
        return **a == c ? -1 : 1;
    ++*a;
    ++*b;
    return 0;
}

/* The UAPI group's version format comparison, the one boot entries are
 * sorted by, step for step as systemd's compare-versions does it, in
 * rounds:
 *  1. characters other than ASCII letters, digits and "~-^." are skipped;
 *  2. '~' sorts before everything else, the end included ("1.0~rc1" <
 *     "1.0", "~" < ""); when both have it, both step past it and the round
 *     goes on without skipping again;
 *  3. a string that has ended is smaller than one that has not, and the
 *     other counts even when only skipped characters are left ("1.0~" <
 *     "1.0~~", "1~" < "1~!", but "1" == "1!");
 *  4. '-', then 5. '^', then 6. '.', each once a round: the string that has
 *     one where the other has something else is the smaller ("1.0-1" <
 *     "1.0^1" < "1.0.1" < "1.0a");
 *  7. digit runs compare as numbers of any length, leading zeros ignored,
 *     and a digit run is bigger than none ("1.0" > "1.a");
 *  8. otherwise letter runs compare by byte value ("B" < "a"), a prefix
 *     being the smaller ("rc" < "rca").
 * Returns exactly -1, 0 or 1. A round that consumes nothing leaves both
 * strings at a character step 1 or 2 consumes next, so the loop ends. */
int entry_version_cmp(const char *a, const char *b)
{
    for (;;) {
        while (*a && !version_char(*a))
            a++;
        while (*b && !version_char(*b))
            b++;
        int r = mark_step(&a, &b, '~');
        if (r)
            return r;
        if (!*a || !*b)
            return bytes_cmp(a, b);
        for (int m = 1; m < 4; m++)
            if ((r = mark_step(&a, &b, version_marks[m])) != 0)
                return r;
        uint32_t na = 0, nb = 0;
        if (is_digit(*a) || is_digit(*b)) {
            while (is_digit(a[na]))
                na++;
            while (is_digit(b[nb]))
                nb++;
            if (!na != !nb)
                return na ? 1 : -1;
            const char *ea = a + na, *eb = b + nb;
            while (*a == '0')
                a++;
            while (*b == '0')
                b++;
            if (ea - a != eb - b)
                return ea - a > eb - b ? 1 : -1;
            for (; a < ea; a++, b++)
                if (*a != *b)
                    return *a > *b ? 1 : -1;
            b = eb;
            continue;
        }
        while (is_letter(a[na]))
            na++;
        while (is_letter(b[nb]))
            nb++;
        for (uint32_t i = 0; i < na && i < nb; i++)
            if (a[i] != b[i])
                return (unsigned char)a[i] > (unsigned char)b[i] ? 1 : -1;
        if (na != nb)
            return na > nb ? 1 : -1;
        a += na;
        b += nb;
    }
}

/* Menu order of two entries: <0 when x goes first. Entries alike in all
 * the keys go by id, in descending version order, and ids equal in that
 * order ("a1", "a_1") by plain byte order, so that the menu depends on
 * the entries alone, never on the order the directory lists them in. */
static int menu_cmp(const struct boot_entry *x, const struct boot_entry *y)
{
    bool xbad = x->counter[0] && x->tries_left <= 0, ybad = y->counter[0] && y->tries_left <= 0;
    if (xbad != ybad)
        return xbad ? 1 : -1;
    bool xs = x->sort_key[0] != 0, ys = y->sort_key[0] != 0;
    if (xs != ys)
        return xs ? -1 : 1;
    int c = 0;
    if (xs) {
        c = bytes_cmp(x->sort_key, y->sort_key);
        if (!c)
            c = bytes_cmp(x->machine_id, y->machine_id);
        if (!c)
            c = entry_version_cmp(y->version, x->version);
    }
    if (!c)
        c = entry_version_cmp(y->id, x->id);
    return c ? c : bytes_cmp(x->id, y->id);
}

/* Insertion sort: n is at most ENTRIES_MAX. */
void entries_sort(const struct boot_entry *list, int *order, int n)
{
    for (int i = 1; i < n; i++) {
        int cur = order[i], j = i;
        while (j > 0 && menu_cmp(&list[order[j - 1]], &list[cur]) > 0) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = cur;
    }
}

/* A timeout in whole seconds, 0 to 3600, or -1 for "menu-force"; -2 for
 * anything else. */
static int timeout_value(const char *v, uint32_t n)
{
    if (word_is(v, n, "menu-force", false))
        return -1;
    int t = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!is_digit(v[i]))
            return -2;
        t = t * 10 + (v[i] - '0');
        if (t > 3600)
            return -2;
    }
    return t;
}

/* 1 for a yes of loader.conf, 0 for a no, -1 for anything else. */
static int boolean_value(const char *v, uint32_t n)
{
    static const char *const words[] = {"no", "yes", "false", "true", "off", "on", "0", "1"};
    for (unsigned i = 0; i < sizeof words / sizeof words[0]; i++)
        if (word_is(v, n, words[i], true))
            return (int)(i & 1);
    return -1;
}

/* The loader's own entries: auto-entries and auto-firmware take a boolean;
 * another value leaves the setting. */
static void conf_auto_key(struct loader_conf *c, const struct line *l)
{
    bool *off = word_is(l->key, l->key_len, "auto-entries", false)    ? &c->no_auto_entries
                : word_is(l->key, l->key_len, "auto-firmware", false) ? &c->no_auto_firmware
                                                                      : 0;
    int v = boolean_value(l->value, l->value_len);
    if (off && v >= 0)
        *off = !v;
}

/* A default line replaces an earlier one. Of the values starting with '@'
 * only "@saved" is known; a longer pattern than an id can be would be cut,
 * so such lines are ignored like the unknown '@' values. */
#ifndef KIT_FIRMWARE_BIOS
/* A number 0 to max, or -1. */
static int32_t number_value(const char *v, uint32_t n, int32_t max, int base)
{
    int32_t x = 0;
    if (!n)
        return -1;
    for (uint32_t i = 0; i < n; i++) {
        char ch = v[i] >= 'A' && v[i] <= 'F' ? (char)(v[i] + 32) : v[i];
        int d = is_digit(ch) ? ch - '0' : base == 16 && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
        if (d < 0 || x > (max - d) / base)
            return -1;
        x = x * base + d;
    }
    return x;
}

/* The graphical menu's keys; a value that is not understood is ignored. */
static void look_key(struct loader_look *k, const struct line *l)
{
    static const char *const colors[] = {"color-normal", "color-highlight", "color-background"};
    int32_t *slots[] = {&k->color_normal, &k->color_highlight, &k->color_background};
    int32_t n;
    if (word_is(l->key, l->key_len, "background", false))
        put_field(k->background, ENTRY_PATH_SIZE, l->value, l->value_len);
    else if (word_is(l->key, l->key_len, "background-mode", false) &&
             (word_is(l->value, l->value_len, "fill", false) ||
              word_is(l->value, l->value_len, "center", false)))
        k->background_mode = l->value[0] == 'c' ? LOOK_CENTER : LOOK_FILL;
    else if (word_is(l->key, l->key_len, "font-scale", false) &&
             (n = number_value(l->value, l->value_len, 16, 10)) >= 0)
        k->font_scale = n;
    else if (word_is(l->key, l->key_len, "console-mode", false)) {
        if (word_is(l->value, l->value_len, "keep", false))
            k->console_mode = CONSOLE_MODE_KEEP;
        else if (word_is(l->value, l->value_len, "auto", false))
            k->console_mode = CONSOLE_MODE_AUTO;
        else if (word_is(l->value, l->value_len, "max", false))
            k->console_mode = CONSOLE_MODE_MAX;
        else if ((n = number_value(l->value, l->value_len, 255, 10)) >= 0)
            k->console_mode = n;
    }
    for (int i = 0; i < 3; i++)
        if (word_is(l->key, l->key_len, colors[i], false) && l->value_len == 6 &&
            (n = number_value(l->value, 6, 0xffffff, 16)) >= 0)
            *slots[i] = n;
}
#endif

void loader_conf_parse(struct loader_conf *c, const char *text, uint32_t len)
{
    c->look.background[0] = 0;
    c->look.background_mode = LOOK_FILL;
    c->look.color_normal = c->look.color_highlight = c->look.color_background = -1;
    c->look.font_scale = 0;
    c->look.console_mode = CONSOLE_MODE_KEEP;
    c->default_pattern[0] = 0;
    c->default_saved = false;
    c->timeout = 5;
    c->no_auto_entries = c->no_auto_firmware = false;
    c->editor_off = false;
    c->editor_password[0] = 0;
    uint32_t pos = 0;
    struct line l;
    while (next_line(text, len, &pos, &l)) {
        if (word_is(l.key, l.key_len, "editor", false)) {
            int b = boolean_value(l.value, l.value_len);
            if (b >= 0)
                c->editor_off = !b;
            continue;
        }
        if (word_is(l.key, l.key_len, "editor-password", false)) {
            /* A value too long to be a password form still locks the
             * editor: it never matches. */
            if (!put_field(c->editor_password, LOADER_CONF_PASSWORD_SIZE, l.value, l.value_len))
                put_field(c->editor_password, LOADER_CONF_PASSWORD_SIZE, "!", 1);
            continue;
        }
        if (word_is(l.key, l.key_len, "timeout", false)) {
            int t = timeout_value(l.value, l.value_len);
            if (t >= -1)
                c->timeout = t;
        } else if (word_is(l.key, l.key_len, "default", false)) {
            if (l.value[0] == '@') {
                if (!word_is(l.value, l.value_len, "@saved", false))
                    continue;
                c->default_pattern[0] = 0;
                c->default_saved = true;
            } else if (put_field(c->default_pattern, ENTRY_ID_SIZE, l.value, l.value_len)) {
                c->default_saved = false;
            }
        } else {
            conf_auto_key(c, &l);
        }
#ifndef KIT_FIRMWARE_BIOS
        look_key(&c->look, &l);
#endif
    }
}

/* Whether c matches the set at p ('[' ... ']'); *end is set past it. A '['
 * without its ']' is an ordinary character. A ']' first in the set is a
 * member, and so is a '-' first or last. */
static bool class_match(const char *p, char c, const char **end)
{
    const char *q = p + 1;
    bool neg = *q == '!' || *q == '^', hit = false;
    if (neg)
        q++;
    const char *first = q;
    while (*q && (*q != ']' || q == first)) {
        unsigned char lo = (unsigned char)*q, hi = lo;
        if (q[1] == '-' && q[2] && q[2] != ']') {
            hi = (unsigned char)q[2];
            q += 3;
        } else {
            q++;
        }
        if ((unsigned char)c >= lo && (unsigned char)c <= hi)
            hit = true;
    }
    if (!*q) {
        *end = p + 1;
        return c == '[';
    }
    *end = q + 1;
    return hit != neg;
}

/* Iterative: on a mismatch the last '*' takes one more character, so the
 * work is bounded by the product of the lengths. */
bool entry_glob_match(const char *pattern, const char *s)
{
    const char *p = pattern, *star = NULL, *resume = s;
    while (*s) {
        if (*p == '*') {
            star = ++p;
            resume = s;
            continue;
        }
        const char *after = p + 1;
        bool hit = *p == '?' || (*p == '[' ? class_match(p, *s, &after) : *p == *s);
        if (*p && hit) {
            p = after;
            s++;
        } else if (star) {
            p = star;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*')
        p++;
    return !*p;
}

bool loader_conf_uses_saved(const struct loader_conf *c)
{
    return c->default_saved || !c->default_pattern[0];
}

/* Whether the pattern matches the id, or the id with ".conf" (the entry
 * file's name without its counter, which systemd's tools take for the id). */
static bool id_matches(const char *pattern, const char *id)
{
    char with_conf[ENTRY_ID_SIZE + 8];
    uint32_t n = 0;
    if (entry_glob_match(pattern, id))
        return true;
    while (id[n] && n < ENTRY_ID_SIZE)
        with_conf[n] = id[n], n++;
    for (const char *s = ".conf"; *s; ++s)
        with_conf[n++] = *s;
    with_conf[n] = 0;
    return entry_glob_match(pattern, with_conf);
}

int entries_default(const struct boot_entry *list, const int *order, int n,
                    const struct loader_conf *c, const char *saved, uint32_t saved_len)
{
    if (n <= 0)
        return -1;
    if (loader_conf_uses_saved(c)) {
        int i = entries_find(list, order, n, saved, saved_len);
        return i < 0 ? 0 : i;
    }
    for (int i = 0; i < n; i++)
        if (id_matches(c->default_pattern, list[order[i]].id))
            return i;
    return 0;
}

int entries_find(const struct boot_entry *list, const int *order, int n, const char *name,
                 uint32_t name_len)
{
    if (name_len >= ENTRY_ID_SIZE)
        return -1;
    for (int i = 0; i < n; i++) {
        const char *id = list[order[i]].id;
        uint32_t k = 0;
        while (k < name_len && id[k] && id[k] == name[k])
            k++;
        if (k == name_len && !id[k])
            return i;
    }
    return -1;
}

void boot_once_split(const char *cmd, uint32_t len, uint32_t *id_start, uint32_t *id_len,
                     uint32_t *rest, uint32_t *rest_len)
{
    uint32_t i = 0, end = len;
    while (i < len && is_blank(cmd[i]))
        i++;
    *id_start = i;
    while (i < len && !is_blank(cmd[i]))
        i++;
    *id_len = i - *id_start;
    while (i < len && is_blank(cmd[i]))
        i++;
    while (end > i && is_blank(cmd[end - 1]))
        end--;
    *rest = i;
    *rest_len = end - i;
}
