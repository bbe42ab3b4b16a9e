// The kernel's mount information: read once per run, covered mounts marked,
// and the mount that holds a given path looked up by its mount point.
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "installer/discovery/discovery.h"

mountinfo_entry *mountinfo_list = nullptr;
bool mountinfo_parsed = false;

namespace {

bool is_token_end(int c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// A decimal unsigned 32-bit number that uses up the whole token. strtoul
// alone would also take leading white space and a sign (and negate the
// value), so the token must start with a digit.
bool parse_u32(const char *text, uint32_t *value)
{
    if (text[0] < '0' || text[0] > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

void free_entry(mountinfo_entry *e)
{
    free(e->root);
    free(e->mount_point);
    free(e->fs_type);
    free(e->source);
    free(e->super_options);
    free(e);
}

// Reads a token that must be followed by more fields on the same line.
int read_inner_token(FILE *stream, char *buffer)
{
    int ending = 0;
    int len = read_mountinfo_token(stream, buffer, &ending);
    if (len < 0 || ending == '\n')
        return -1;
    return len;
}

// Reads one line into a fresh entry. Returns the entry, or null when the line
// is not accepted (the parse then ends).
mountinfo_entry *read_entry(FILE *stream, char *token)
{
    mountinfo_entry *e = static_cast<mountinfo_entry *>(calloc(1, sizeof(mountinfo_entry)));
    if (!e)
        return nullptr;
    int ending = 0;
    int len;
    unsigned major_number = 0;
    unsigned minor_number = 0;

    if (read_inner_token(stream, token) < 0 || !parse_u32(token, &e->mount_id))
        goto fail;
    if (read_inner_token(stream, token) < 0 || !parse_u32(token, &e->parent_id))
        goto fail;
    if (read_inner_token(stream, token) < 0 ||
        sscanf(token, "%u:%u", &major_number, &minor_number) != 2)
        goto fail;
    e->dev = makedev(major_number, minor_number);

    len = read_inner_token(stream, token);
    if (len < 1 || token[0] != '/' || !(e->root = strdup(token)))
        goto fail;
    len = read_inner_token(stream, token);
    if (len < 1 || token[0] != '/' || !(e->mount_point = strdup(token)))
        goto fail;
    e->mount_point_len = len == 1 ? 0 : len;

    // Mount options and optional fields, up to the "-" separator.
    for (;;) {
        len = read_inner_token(stream, token);
        if (len < 0)
            goto fail;
        if (len == 1 && token[0] == '-')
            break;
    }
    if (read_inner_token(stream, token) < 0 || !(e->fs_type = strdup(token)))
        goto fail;
    if (read_inner_token(stream, token) < 0 || !(e->source = strdup(token)))
        goto fail;
    if (read_mountinfo_token(stream, token, &ending) < 0 ||
        !(e->super_options = strdup(token)))
        goto fail;

    if (ending != '\n') {
        int c;
        while ((c = getc(stream)) != EOF && c != '\n') {
        }
    }
    return e;

fail:
    free_entry(e);
    return nullptr;
}

void mark_covered_mounts(mountinfo_entry *list)
{
    for (mountinfo_entry *e = list; e; e = e->next) {
        for (mountinfo_entry *p = list; p; p = p->next) {
            if (p->mount_id != e->parent_id)
                continue;
            e->parent = p;
            if (strcmp(e->mount_point, p->mount_point) == 0)
                p->hidden = 1;
            break;
        }
    }
}

} // namespace

int read_mountinfo_token(FILE *stream, char *buffer, int *ending)
{
    int stored = 0;
    for (;;) {
        int c = getc(stream);
        if (c == EOF)
            return -1;
        if (is_token_end(c)) {
            *ending = c;
            buffer[stored] = '\0';
            return stored;
        }
        if (c == '\\') {
            int value = 0;
            for (int i = 0; i < 3; ++i) {
                int d = getc(stream);
                if (d < '0' || d > (i == 0 ? '3' : '7'))
                    return -1;
                value = value * 8 + (d - '0');
            }
            if (value == 0)
                return -1;
            c = value;
        }
        buffer[stored++] = static_cast<char>(c);
        if (stored == MOUNTINFO_TOKEN_SIZE)
            return -2;
    }
}

mountinfo_entry *parse_mountinfo_stream(FILE *stream)
{
    char *token = static_cast<char *>(malloc(MOUNTINFO_TOKEN_SIZE));
    if (!token)
        return nullptr;
    mountinfo_entry *head = nullptr;
    mountinfo_entry **tail = &head;
    while (mountinfo_entry *e = read_entry(stream, token)) {
        *tail = e;
        tail = &e->next;
    }
    free(token);
    mark_covered_mounts(head);
    return head;
}

void parse_mountinfo()
{
    FILE *stream = fopen("/proc/self/mountinfo", "re");
    if (!stream)
        return;
    mountinfo_entry *list = parse_mountinfo_stream(stream);
    fclose(stream);
    mountinfo_entry **tail = &mountinfo_list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = list;
    // Parents are looked up in the whole table.
    mark_covered_mounts(mountinfo_list);
}

mountinfo_entry *find_mountinfo_entry_in(mountinfo_entry *list, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return nullptr;
    char *resolved = realpath(path, nullptr);
    if (!resolved)
        return nullptr;
    size_t resolved_len = strlen(resolved);

    mountinfo_entry *best = nullptr;
    int32_t best_len = 0;
    for (mountinfo_entry *e = list; e; e = e->next) {
        size_t len = static_cast<size_t>(e->mount_point_len);
        if (e->hidden || len > resolved_len || e->mount_point_len < best_len)
            continue;
        if (e->dev != st.st_dev)
            continue;
        if (memcmp(e->mount_point, resolved, len) != 0)
            continue;
        if (resolved[len] != '\0' && resolved[len] != '/')
            continue;
        best = e;
        best_len = e->mount_point_len;
    }
    free(resolved);
    return best;
}

mountinfo_entry *find_mountinfo_entry(const char *path)
{
    if (!mountinfo_parsed) {
        parse_mountinfo();
        mountinfo_parsed = true;
    }
    return find_mountinfo_entry_in(mountinfo_list, path);
}

void free_mountinfo_list(mountinfo_entry *list)
{
    while (list) {
        mountinfo_entry *next = list->next;
        free_entry(list);
        list = next;
    }
}
