/* Placeholder until the boot-entry logic lands. */
#include "images/entries/entries.h"

int entry_parse(struct boot_entry *e, const char *id, uint32_t id_len, const char *text,
                uint32_t len, int *why)
{
    (void)e; (void)id; (void)id_len; (void)text; (void)len;
    if (why)
        *why = ENTRY_BAD_NO_LINUX;
    return 0;
}
int entry_version_cmp(const char *a, const char *b) { (void)a; (void)b; return 0; }
void entries_sort(const struct boot_entry *list, int *order, int n) { (void)list; (void)order; (void)n; }
void loader_conf_parse(struct loader_conf *c, const char *text, uint32_t len)
{
    (void)text; (void)len;
    c->default_pattern[0] = 0;
    c->default_saved = false;
    c->timeout = 5;
}
bool entry_glob_match(const char *pattern, const char *s) { (void)pattern; (void)s; return false; }
bool loader_conf_uses_saved(const struct loader_conf *c) { return c->default_saved || !c->default_pattern[0]; }
int entries_default(const struct boot_entry *list, const int *order, int n,
                    const struct loader_conf *c, const char *saved, uint32_t saved_len)
{
    (void)list; (void)order; (void)c; (void)saved; (void)saved_len;
    return n ? 0 : -1;
}
int entries_find(const struct boot_entry *list, const int *order, int n, const char *name,
                 uint32_t name_len)
{
    (void)list; (void)order; (void)n; (void)name; (void)name_len;
    return -1;
}
void boot_once_split(const char *cmd, uint32_t len, uint32_t *id_start, uint32_t *id_len,
                     uint32_t *rest, uint32_t *rest_len)
{
    (void)cmd;
    *id_start = 0; *id_len = len; *rest = len; *rest_len = 0;
}
