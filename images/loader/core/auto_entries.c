#include "images/loader/core/auto_entries.h"

#include "images/loader/core/mem.h"

static void put(char *field, uint32_t size, const char *s)
{
    uint32_t n = (uint32_t)strlen(s);
    if (n >= size)
        n = size - 1;
    memcpy(field, s, n);
    field[n] = 0;
}

struct boot_entry *menu_add_auto(struct menu *m, int from, const char *id, const char *title)
{
    if (m->count >= ENTRIES_MAX ||
        entries_find(m->list, m->order, m->count, id, (uint32_t)strlen(id)) >= 0)
        return 0;
    struct boot_entry *e = &m->list[m->count];
    memset(e, 0, sizeof *e);
    put(e->id, ENTRY_ID_SIZE, id);
    put(e->title, ENTRY_TITLE_SIZE, title);
    e->automatic = ENTRY_AUTO_PROGRAM;
    m->order[m->count] = m->count;
    m->from[m->count] = (uint8_t)from;
    ++m->count;
    return e;
}

void menu_auto_last(struct menu *m)
{
    int n = 0, order[ENTRIES_MAX];
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < m->count; ++i) {
            int at = pass ? i : m->order[i], automatic = m->list[at].automatic != 0;
            if (automatic == pass)
                order[n++] = at;
        }
    memcpy(m->order, order, sizeof order[0] * (uint32_t)n);
}
