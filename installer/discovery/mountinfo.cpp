// The kernel's mount information: read once per run, covered mounts marked,
// and the mount that holds a given path looked up by its mount point.
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "installer/discovery/discovery.h"
#include "installer/io/unique_fd.h"

mountinfo_table mountinfo_list;
bool mountinfo_parsed = false;

namespace {

bool is_token_end(int c) { return c == ' ' || c == '\t' || c == '\n'; }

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

// Reads a token that must be followed by more fields on the same line.
int read_inner_token(FILE *stream, char *buffer)
{
    int ending = 0;
    int len = read_mountinfo_token(stream, buffer, &ending);
    if (len < 0 || ending == '\n')
        return -1;
    return len;
}

// Mount ID, parent ID and device number.
bool read_numbers(FILE *stream, char *token, mountinfo_entry *e)
{
    if (read_inner_token(stream, token) < 0 || !parse_u32(token, &e->mount_id))
        return false;
    if (read_inner_token(stream, token) < 0 || !parse_u32(token, &e->parent_id))
        return false;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (read_inner_token(stream, token) < 0 ||
        sscanf(token, "%u:%u", &major_number, &minor_number) != 2)
        return false;
    e->dev = makedev(major_number, minor_number);
    return true;
}

// Root and mount point, both absolute.
bool read_paths(FILE *stream, char *token, mountinfo_entry *e)
{
    int len = read_inner_token(stream, token);
    if (len < 1 || token[0] != '/')
        return false;
    e->root = token;
    len = read_inner_token(stream, token);
    if (len < 1 || token[0] != '/')
        return false;
    e->mount_point = token;
    e->mount_point_len = len == 1 ? 0 : len;
    return true;
}

// Skips the mount options and optional fields, up to the "-" separator.
bool skip_to_separator(FILE *stream, char *token)
{
    for (;;) {
        int len = read_inner_token(stream, token);
        if (len < 0)
            return false;
        if (len == 1 && token[0] == '-')
            return true;
    }
}

// File-system type, source and super options; the rest of the line is
// skipped.
bool read_tail(FILE *stream, char *token, mountinfo_entry *e)
{
    if (read_inner_token(stream, token) < 0)
        return false;
    e->fs_type = token;
    if (read_inner_token(stream, token) < 0)
        return false;
    e->source = token;
    int ending = 0;
    if (read_mountinfo_token(stream, token, &ending) < 0)
        return false;
    e->super_options = token;
    if (ending != '\n') {
        int c;
        while ((c = getc(stream)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Reads one line into e. False when the line is not accepted (the parse
// then ends).
bool read_entry(FILE *stream, char *token, mountinfo_entry *e)
{
    return read_numbers(stream, token, e) && read_paths(stream, token, e) &&
           skip_to_separator(stream, token) && read_tail(stream, token, e);
}

void mark_covered_mounts(mountinfo_table &table)
{
    for (mountinfo_entry &e : table) {
        for (mountinfo_entry &p : table) {
            if (p.mount_id != e.parent_id)
                continue;
            e.parent = &p;
            if (e.mount_point == p.mount_point)
                p.hidden = 1;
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

mountinfo_table parse_mountinfo_stream(FILE *stream)
{
    std::vector<char> token(MOUNTINFO_TOKEN_SIZE);
    mountinfo_table table;
    for (;;) {
        mountinfo_entry e;
        if (!read_entry(stream, token.data(), &e))
            break;
        table.push_back(std::move(e));
    }
    mark_covered_mounts(table);
    return table;
}

void parse_mountinfo()
{
    unique_stream stream{fopen("/proc/self/mountinfo", "re")};
    if (!stream)
        return;
    mountinfo_table table = parse_mountinfo_stream(stream.get());
    stream.reset();
    mountinfo_list.splice(mountinfo_list.end(), table);
    // Parents are looked up in the whole table.
    mark_covered_mounts(mountinfo_list);
}

const mountinfo_entry *find_mountinfo_entry_in(const mountinfo_table &table, const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return nullptr;
    char resolved[PATH_MAX];
    if (!realpath(path, resolved))
        return nullptr;
    size_t resolved_len = strlen(resolved);

    const mountinfo_entry *best = nullptr;
    int32_t best_len = 0;
    for (const mountinfo_entry &e : table) {
        size_t len = static_cast<size_t>(e.mount_point_len);
        if (e.hidden || len > resolved_len || e.mount_point_len < best_len)
            continue;
        if (e.dev != st.st_dev)
            continue;
        if (e.mount_point.compare(0, len, resolved, len) != 0)
            continue;
        if (resolved[len] != '\0' && resolved[len] != '/')
            continue;
        best = &e;
        best_len = e.mount_point_len;
    }
    return best;
}

const mountinfo_entry *find_mountinfo_entry(const char *path)
{
    if (!mountinfo_parsed) {
        parse_mountinfo();
        mountinfo_parsed = true;
    }
    return find_mountinfo_entry_in(mountinfo_list, path);
}
