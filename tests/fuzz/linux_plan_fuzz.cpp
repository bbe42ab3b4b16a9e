// The BIOS Linux load's plan (images/loader/core/linux_plan.c) over hostile
// kernel headers and memory maps: the input is a count of E820 entries
// (start, length, type: 20 bytes each, any order, overlapping), the
// protected-mode size and the initrd's size, the real-mode header's 0x268
// bytes, then a command line. A plan that succeeds must put the image, the
// kernel's window and the initrd in memory some usable entry covers and no
// other entry touches, the initrd apart from the other two and within its
// limits; vga= and the command-line fit are checked on the line.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include "images/loader/core/linux_plan.h"
}

namespace {

struct entry {
    uint64_t start, len;
    uint32_t type;
};

uint64_t le(const uint8_t *p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

uint64_t end_of(const entry &e) { return e.len > ~e.start ? ~0ull : e.start + e.len; }

// Whether [a, b) lies in the usable entries (their union) and touches no
// entry of another type; an empty range does.
bool clean(const std::vector<entry> &map, uint64_t a, uint64_t b)
{
    if (a >= b)
        return true;
    for (const entry &e : map)
        if (e.type != 1 && e.start < end_of(e) && e.start < b && a < end_of(e))
            return false;
    uint64_t reach = a;
    for (bool more = true; more && reach < b;) {
        more = false;
        for (const entry &e : map)
            if (e.type == 1 && e.start <= reach && end_of(e) > reach) {
                reach = end_of(e);
                more = true;
            }
    }
    return reach >= b;
}

bool apart(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end)
{
    return a_end <= b || b_end <= a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t count = data[0] % (MEM_MAP_MAX + 1);
    size_t at = 1;
    if (size < at + count * 20 + 8 + 0x268)
        return 0;
    std::vector<entry> map;
    mem_map m{};
    for (size_t i = 0; i < count; ++i, at += 20) {
        entry e{le(data + at, 8), le(data + at + 8, 8),
                static_cast<uint32_t>(le(data + at + 16, 4))};
        e.type = e.type % 5; // usable (1) or some other type, the odd empty one (0 bytes) too
        mem_map_add(&m, e.start, e.len, e.type);
        map.push_back(e);
    }
    const int n = mem_map_finish(&m);
    if (n < 0 || n > MEM_MAP_MAX)
        __builtin_trap();
    for (int i = 0; i < n; ++i)
        if (m.usable[i].start >= m.usable[i].end || m.usable[i].end > MEM_PLAN_TOP ||
            !clean(map, m.usable[i].start, m.usable[i].end))
            __builtin_trap(); // a usable range the firmware did not call usable
    const uint32_t image_size = static_cast<uint32_t>(le(data + at, 4));
    const uint32_t initrd_size = static_cast<uint32_t>(le(data + at + 4, 4));
    at += 8;
    kernel_layout k{};
    linux_header_layout(data + at, 0x100000, image_size, &k);
    at += 0x268;
    mem_plan p{};
    if (mem_plan_linux(m.usable, n, &k, initrd_size, &p) == MEM_PLAN_OK) {
        const uint64_t image_end = uint64_t{k.load} + k.size;
        if (!clean(map, k.load, image_end) || p.window_end - p.window_start != k.init_size ||
            p.window_start != mem_plan_runtime_start(&k) ||
            !clean(map, p.window_start, p.window_end))
            __builtin_trap();
        if (initrd_size) {
            const uint64_t initrd_end = uint64_t{p.initrd_at} + initrd_size;
            if (p.initrd_at % 4096 || p.initrd_at < 0x100000 || initrd_end > MEM_PLAN_TOP ||
                initrd_end - 1 > k.initrd_max || !clean(map, p.initrd_at, initrd_end) ||
                !apart(p.initrd_at, initrd_end, k.load, image_end) ||
                !apart(p.initrd_at, initrd_end, p.window_start, p.window_end))
                __builtin_trap();
        } else if (p.initrd_at) {
            __builtin_trap();
        }
    }
    const char *line = reinterpret_cast<const char *>(data + at);
    const uint32_t len = static_cast<uint32_t>(size - at);
    uint16_t mode = 0;
    const int vga = linux_vga_mode(line, len, &mode);
    if (vga < -1 || vga > 1)
        __builtin_trap();
    const uint32_t limit =
        linux_cmdline_limit(static_cast<uint32_t>(le(data + at - 0x268 + 0x238, 4)));
    uint32_t out = ~0u;
    const uint32_t keep = len / 2;
    const int fit = linux_cmdline_fit(limit, len, keep, &out);
    if (limit >= LINUX_CMDLINE_MAX || (fit == LINUX_CMDLINE_FITS && out != len) ||
        (fit == LINUX_CMDLINE_ONCE_DROPPED && (out != keep || keep > limit)) ||
        (fit == LINUX_CMDLINE_TOO_LONG && (out != ~0u || keep <= limit)))
        __builtin_trap();
    return 0;
}
