/* Placement of a Linux kernel and its initrd, its command line's length,
 * vga=; see linux_plan.h. */
#include "images/loader/core/linux_plan.h"

enum { PAGE_MASK = 0xfff, LOW_LIMIT = 0x100000 /* nothing of the kernel's below 1 MiB */ };

/* Offsets in the kernel's real-mode header. */
enum {
    H_INITRD_MAX = 0x22c,
    H_ALIGNMENT = 0x230,
    H_RELOCATABLE = 0x234,
    H_PREF_ADDRESS = 0x258,
    H_INIT_SIZE = 0x260,
};

/* Whether [start, end) lies wholly in usable memory, over as many adjacent
 * or overlapping ranges as it takes. */
static bool covered(const struct mem_range *usable, int n, uint32_t start, uint32_t end)
{
    uint32_t reach = start;
    for (int pass = 0; pass < n && reach < end; ++pass)
        for (int i = 0; i < n; ++i)
            if (usable[i].start <= reach && usable[i].end > reach)
                reach = usable[i].end;
    return reach >= end;
}

int mem_plan_reserve(struct mem_range *usable, int n, int max, uint32_t start, uint32_t end)
{
    for (int i = 0; i < n && start < end; ++i) {
        struct mem_range r = usable[i];
        if (r.end <= start || end <= r.start)
            continue;
        bool below = r.start < start, above = end < r.end;
        if (below && above && n < max)
            usable[n++] = (struct mem_range){end, r.end}; /* checked again: outside */
        if (below)
            usable[i].end = start;
        else if (above)
            usable[i].start = end;
        else
            usable[i--] = usable[--n]; /* wholly reserved */
    }
    return n;
}

void mem_map_add(struct mem_map *m, uint64_t start, uint64_t len, uint32_t type)
{
    if (start >= MEM_PLAN_TOP)
        return;
    uint64_t end = len > MEM_PLAN_TOP - start ? MEM_PLAN_TOP : start + len;
    struct mem_range *list = type == 1 ? m->usable : m->reserved;
    int *count = type == 1 ? &m->usable_count : &m->reserved_count;
    if (start < end && *count < MEM_MAP_MAX)
        list[(*count)++] = (struct mem_range){(uint32_t)start, (uint32_t)end};
}

int mem_map_finish(struct mem_map *m)
{
    for (int i = 0; i < m->reserved_count; ++i)
        m->usable_count = mem_plan_reserve(m->usable, m->usable_count, MEM_MAP_MAX,
                                           m->reserved[i].start, m->reserved[i].end);
    return m->usable_count;
}

static uint32_t le32(const uint8_t *p)
{
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void linux_header_layout(const uint8_t *setup, uint32_t load, uint32_t size,
                         struct kernel_layout *k)
{
    k->load = load;
    k->size = size;
    k->init_size = le32(setup + H_INIT_SIZE);
    k->alignment = le32(setup + H_ALIGNMENT);
    k->pref = le32(setup + H_PREF_ADDRESS) | (uint64_t)le32(setup + H_PREF_ADDRESS + 4) << 32;
    k->relocatable = setup[H_RELOCATABLE] != 0;
    k->initrd_max = le32(setup + H_INITRD_MAX);
}

uint64_t mem_plan_runtime_start(const struct kernel_layout *k)
{
    if (!k->relocatable)
        return k->pref ? k->pref : k->load;
    uint32_t a = k->alignment ? k->alignment : 1, rest = k->load % a;
    uint64_t start = (uint64_t)k->load + (rest ? a - rest : 0);
    return start < k->pref ? k->pref : start;
}

/* The range of size bytes from start, or false when it would reach
 * MEM_PLAN_TOP or start below 1 MiB. */
static bool range_at(uint64_t start, uint32_t size, struct mem_range *r)
{
    if (start < LOW_LIMIT || start > MEM_PLAN_TOP || size > MEM_PLAN_TOP - start)
        return false;
    r->start = (uint32_t)start;
    r->end = (uint32_t)start + size;
    return true;
}

/* The highest page-aligned place for size bytes in [start, end) that
 * overlaps none of the busy ranges; 0 when there is none. Each busy range
 * can push the top down once, so count + 1 tries are enough. */
static uint32_t fit_high(uint32_t start, uint32_t end, uint32_t size, const struct mem_range *busy,
                         int count)
{
    for (int tries = 0; tries <= count; ++tries) {
        if (end <= start || end - start < size)
            return 0;
        uint32_t at = (end - size) & ~(uint32_t)PAGE_MASK;
        if (at < start)
            return 0;
        int hit = -1;
        for (int i = 0; i < count; ++i)
            if (at < busy[i].end && busy[i].start < at + size)
                hit = i;
        if (hit < 0)
            return at;
        end = busy[hit].start;
    }
    return 0;
}

int mem_plan_linux(const struct mem_range *usable, int n, const struct kernel_layout *k,
                   uint32_t initrd_size, struct mem_plan *out)
{
    /* The image at its load address, then the window. */
    struct mem_range busy[2] = {{0, 0}, {0, 0}};
    uint64_t start[2] = {k->load, mem_plan_runtime_start(k)};
    uint32_t size[2] = {k->size, k->init_size};
    out->initrd_at = 0;
    for (int b = 0; b < 2; ++b) {
        bool fits =
            range_at(start[b], size[b], &busy[b]) && covered(usable, n, busy[b].start, busy[b].end);
        out->window_start = busy[1].start;
        out->window_end = busy[1].end;
        if (!fits)
            return b ? MEM_PLAN_NO_WINDOW : MEM_PLAN_NO_IMAGE;
    }
    if (!initrd_size)
        return MEM_PLAN_OK;
    uint32_t limit = k->initrd_max < MEM_PLAN_TOP ? k->initrd_max + 1 : MEM_PLAN_TOP;
    for (int i = 0; i < n; ++i) {
        uint32_t low = usable[i].start > LOW_LIMIT ? usable[i].start : LOW_LIMIT;
        uint32_t high = usable[i].end < limit ? usable[i].end : limit;
        uint32_t at = fit_high(low, high, initrd_size, busy, 2);
        if (at > out->initrd_at)
            out->initrd_at = at;
    }
    return out->initrd_at ? MEM_PLAN_OK : MEM_PLAN_NO_INITRD;
}

static bool word_is(const char *s, uint32_t n, const char *w)
{
    uint32_t i = 0;
    while (i < n && w[i] && s[i] == w[i])
        ++i;
    return i == n && !w[i];
}

/* A number in C notation, all n bytes of it, up to 0xffff; -1 if not. */
static int32_t c_number(const char *s, uint32_t n)
{
    uint32_t base = 10, i = 0, v = 0;
    if (n > 1 && s[0] == '0') {
        base = s[1] == 'x' || s[1] == 'X' ? 16 : 8;
        i = base == 16 ? 2 : 1;
    }
    if (i == n)
        return -1;
    for (; i < n; ++i) {
        uint32_t d = (uint32_t)(s[i] - '0');
        if (d > 9) /* letters, either case, count from 10 */
            d = (uint32_t)((s[i] | 0x20) - 'a') < 6 ? (uint32_t)((s[i] | 0x20) - 'a' + 10) : 99;
        v = v * base + d;
        if (d >= base || v > 0xffff)
            return -1;
    }
    return (int32_t)v;
}

int linux_vga_mode(const char *line, uint32_t len, uint16_t *mode)
{
    static const char names[3][7] = {"normal", "ext", "ask"};
    int32_t last = -2; /* -2: none seen */
    for (uint32_t i = 0; i < len; ++i) {
        uint32_t start = i;
        while (i < len && line[i] != ' ')
            ++i;
        const char *v = line + start + 4;
        uint32_t n = i - start - 4;
        if (i - start < 4 || !word_is(line + start, 4, "vga="))
            continue;
        last = c_number(v, n);
        for (int32_t j = 0; j < 3; ++j) /* 0xffff, 0xfffe, 0xfffd */
            if (word_is(v, n, names[j]))
                last = 0xffff - j;
    }
    if (last >= 0)
        *mode = (uint16_t)last;
    return last >= 0 ? 1 : last == -2 ? 0 : -1;
}

uint32_t linux_cmdline_limit(uint32_t cmdline_size)
{
    return cmdline_size && cmdline_size < LINUX_CMDLINE_MAX ? cmdline_size : LINUX_CMDLINE_MAX - 1;
}

int linux_cmdline_fit(uint32_t limit, uint32_t len, uint32_t keep, uint32_t *out_len)
{
    if (len <= limit) {
        *out_len = len;
        return LINUX_CMDLINE_FITS;
    }
    if (keep > limit)
        return LINUX_CMDLINE_TOO_LONG;
    *out_len = keep;
    return LINUX_CMDLINE_ONCE_DROPPED;
}
