// The loader's memory plan for Linux, its command-line limit and vga=, built for the
// host: memory maps as the BIOS reports them (QEMU's at several sizes, maps
// with holes and split ranges) against kernel headers (Debian's 6.1,
// relocatable or not, other alignments and preferred addresses).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "images/loader/core/linux_plan.h"
}

namespace {

// Both constants are 32-bit, so products such as 512 * MiB are computed modulo 4 GiB. The largest
// one in these tables, 2048 * MiB, is 0x80000000 and still fits.
constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;

// QEMU's map with SeaBIOS for -m N: low memory, then from 1 MiB to the top
// less the 128 KiB SeaBIOS keeps for itself.
std::vector<mem_range> qemu_map(uint32_t mib)
{
    // Range ends are exclusive. For 80 the upper range ends at 0x5000000 - 0x20000 = 0x4fe0000;
    // mib has to stay below 4096 or the product wraps.
    return {{0, 0x9fc00}, {MiB, mib * MiB - 128 * KiB}};
}

// Debian 6.1's bzImage: 8 MB of protected-mode code, relocatable, 2 MiB
// alignment, 16 MiB preferred, 63.6 MiB init_size.
kernel_layout debian()
{
    // The cases below build on these numbers: the image takes 0x100000 to 0x8da7c0, and the window
    // 16 MiB to 0x4f98000. Changing a field moves the exact-fit cases in Placements with it.
    kernel_layout k{};
    k.load = MiB;
    k.size = 8267712 - 0x4000 * 2;
    k.init_size = 0x3f98000;
    k.alignment = 2 * MiB;
    k.pref = 16 * MiB;
    k.relocatable = true;
    k.initrd_max = 0x7fffffff;
    return k;
}

// Ranges are half-open, so two that only touch, such as an initrd ending where the window starts,
// do not overlap. The 64-bit parameters keep an end of 4 GiB from wrapping to 0.
bool overlaps(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end)
{
    return a < b_end && b < a_end;
}

// What every successful plan must hold, whatever the case expects on top.
void check_plan(const std::vector<mem_range> &map, const kernel_layout &k, uint32_t initrd,
                const mem_plan &p)
{
    EXPECT_EQ(p.window_end - p.window_start, k.init_size);
    // Without an initrd the plan has to report address 0, which the lower bound of 1 MiB further
    // down would reject, so the placement checks are skipped.
    if (!initrd) {
        EXPECT_EQ(p.initrd_at, 0u);
        return;
    }
    // Widened before adding, so that an end at or past 4 GiB is compared as it is and not as a
    // small wrapped number.
    uint64_t at = p.initrd_at, end = at + initrd;
    EXPECT_EQ(at % 4096, 0u);
    EXPECT_GE(at, MiB);
    // initrd_max is the last address the initrd may occupy, not one past it, hence end - 1: with
    // 0x7fffffff an initrd may end at exactly 0x80000000.
    EXPECT_LE(end - 1, k.initrd_max);
    EXPECT_FALSE(overlaps(at, end, k.load, uint64_t{k.load} + k.size)) << "initrd on the image";
    EXPECT_FALSE(overlaps(at, end, p.window_start, p.window_end)) << "initrd in the window";
    // The initrd has to lie within a single range of the map. The window is treated differently: a
    // case in Placements accepts one that spans several touching ranges.
    bool inside = false;
    for (const auto &r : map)
        inside = inside || (r.start <= at && end <= r.end);
    EXPECT_TRUE(inside) << "initrd outside usable memory";
}

} // namespace

// Pins the rule for where the window starts. A relocatable kernel takes the higher of load and
// pref, rounded up to the alignment: 17 MiB over 16 MiB with 2 MiB alignment gives 18 MiB. A fixed
// one takes pref as it is, or load when pref is 0, with no rounding. The 3 MiB case rules out
// rounding with a bit mask, since 5 MiB must become 6 MiB.
TEST(MemPlan, RuntimeStart)
{
    struct tc {
        const char *what;
        bool relocatable;
        uint32_t load, alignment;
        uint64_t pref, expect;
    } cases[] = {
        {"relocatable below pref_address runs there", true, MiB, 2 * MiB, 16 * MiB, 16 * MiB},
        {"relocatable above pref_address, aligned up", true, 17 * MiB, 2 * MiB, 16 * MiB, 18 * MiB},
        {"relocatable, already aligned", true, 4 * MiB, 2 * MiB, MiB, 4 * MiB},
        {"relocatable without pref_address", true, MiB, 2 * MiB, 0, 2 * MiB},
        {"alignment 0 taken as 1", true, MiB + 4096, 0, 0, MiB + 4096},
        {"alignment not a power of two", true, 5 * MiB, 3 * MiB, 0, 6 * MiB},
        {"non-relocatable runs at pref_address", false, MiB, 2 * MiB, 16 * MiB, 16 * MiB},
        {"non-relocatable without pref_address", false, MiB, 2 * MiB, 0, MiB},
    };
    for (const auto &c : cases) {
        kernel_layout k{};
        k.relocatable = c.relocatable;
        k.load = c.load;
        k.alignment = c.alignment;
        k.pref = c.pref;
        EXPECT_EQ(mem_plan_runtime_start(&k), c.expect) << c.what;
    }
}

// Each case gives a map, a kernel and an initrd size. The expected addresses show the preference:
// the highest page-aligned spot that fits, under both initrd_max and the top of memory. With 80
// MiB only 0x48000 bytes remain above the window, so the small initrd goes below it, at 0xefc000;
// with 96 MiB there is room at the top.
TEST(MemPlan, Placements)
{
    // small is deliberately not a whole number of pages, so its start has to be rounded down: 16
    // MiB - 0x103039 = 0xefcfc7 becomes 0xefc000.
    const uint32_t small = 1 * MiB + 12345, big = 30 * MiB;
    kernel_layout fixed = debian();
    fixed.relocatable = false;
    kernel_layout low_max = debian();
    low_max.initrd_max = 0x37ffffff;
    kernel_layout reloc_no_pref = debian();
    reloc_no_pref.pref = 0;
    // The image ends inside a page, at 0x8da7c0, so the lowest page-aligned place above it is
    // 0x8db000. That leaves 0x725000 bytes up to the window at 16 MiB, the size used by the
    // exact-room case.
    const uint32_t image_end = MiB + debian().size;
    const uint32_t window_end = 16 * MiB + debian().init_size;
    struct tc {
        const char *what;
        std::vector<mem_range> map;
        kernel_layout k;
        uint32_t initrd;
        int expect;
        uint32_t expect_at; // 0: any place check_plan accepts
    } cases[] = {
        {"80 MiB: the initrd below the window, above the image", qemu_map(80), debian(), small,
         MEM_PLAN_OK, (16 * MiB - small) & ~4095u},
        {"96 MiB: the initrd at the top", qemu_map(96), debian(), small, MEM_PLAN_OK,
         (96 * MiB - 128 * KiB - small) & ~4095u},
        {"80 MiB: 30 MiB fits neither below nor above the window", qemu_map(80), debian(), big,
         MEM_PLAN_NO_INITRD, 0},
        {"128 MiB: 30 MiB above the window", qemu_map(128), debian(), big, MEM_PLAN_OK,
         (128 * MiB - 128 * KiB - big) & ~4095u},
        {"exactly the room between image and window", qemu_map(80), debian(),
         (16 * MiB - ((image_end + 4095) & ~4095u)), MEM_PLAN_OK, (image_end + 4095) & ~4095u},
        {"a page more than that room", qemu_map(80), debian(),
         (16 * MiB - ((image_end + 4095) & ~4095u)) + 4096, MEM_PLAN_NO_INITRD, 0},
        {"window ends exactly at the top of memory",
         {{MiB, window_end}},
         debian(),
         0,
         MEM_PLAN_OK,
         0},
        {"window a byte past the top of memory",
         {{MiB, window_end - 1}},
         debian(),
         0,
         MEM_PLAN_NO_WINDOW,
         0},
        {"64 MiB: no room for the window", qemu_map(64), debian(), small, MEM_PLAN_NO_WINDOW, 0},
        {"window over a hole",
         {{MiB, 40 * MiB}, {41 * MiB, 512 * MiB}},
         debian(),
         small,
         MEM_PLAN_NO_WINDOW,
         0},
        {"window over split, unsorted ranges",
         {{48 * MiB, 512 * MiB}, {MiB, 20 * MiB}, {20 * MiB, 48 * MiB}},
         debian(),
         small,
         MEM_PLAN_OK,
         (512 * MiB - small) & ~4095u},
        {"image over a hole below 9 MiB",
         {{MiB, 4 * MiB}, {5 * MiB, 512 * MiB}},
         debian(),
         small,
         MEM_PLAN_NO_IMAGE,
         0},
        {"no memory at all", {}, debian(), small, MEM_PLAN_NO_IMAGE, 0},
        {"initrd_addr_max holds the initrd below 896 MiB", qemu_map(2048), low_max, small,
         MEM_PLAN_OK, (0x38000000u - small) & ~4095u},
        {"memory up to the top of the 32-bit space",
         {{MiB, 0xc0000000u}, {0xc0100000u, MEM_PLAN_TOP}},
         debian(),
         small,
         MEM_PLAN_OK,
         (0x80000000u - small) & ~4095u},
        {"non-relocatable: the window at pref_address", qemu_map(80), fixed, small, MEM_PLAN_OK,
         (16 * MiB - small) & ~4095u},
        {"relocatable without pref_address: the window from 2 MiB, the initrd above it",
         qemu_map(80), reloc_no_pref, small, MEM_PLAN_OK, (80 * MiB - 128 * KiB - small) & ~4095u},
        {"relocatable without pref_address: the image is in the window, nothing below",
         qemu_map(80), reloc_no_pref, 15 * MiB, MEM_PLAN_NO_INITRD, 0},
        {"no initrd", qemu_map(80), debian(), 0, MEM_PLAN_OK, 0},
    };
    for (const auto &c : cases) {
        mem_plan p{};
        int r = mem_plan_linux(c.map.data(), static_cast<int>(c.map.size()), &c.k, c.initrd, &p);
        EXPECT_EQ(r, c.expect) << c.what;
        // On a refusal only the return code is compared; the contents of p are not looked at.
        if (r != MEM_PLAN_OK)
            continue;
        // Names the case in failures raised inside check_plan, which does not know which case it
        // is checking. It lasts until the end of this iteration.
        SCOPED_TRACE(c.what);
        check_plan(c.map, c.k, c.initrd, p);
        if (c.expect_at) {
            EXPECT_EQ(p.initrd_at, c.expect_at);
        }
    }
}

// Kernels that would reach past the 32-bit space: refused, never wrapped.
TEST(MemPlan, NothingWrapsAroundFourGiB)
{
    // One range without holes, so a refusal below comes from the kernel's or initrd's numbers and
    // not from a gap in the map.
    const std::vector<mem_range> map = {{MiB, MEM_PLAN_TOP}};
    kernel_layout k = debian();
    mem_plan p{};
    // Rounded up to 2 MiB this becomes exactly 4 GiB, which in 32 bits would be 0.
    k.pref = 0xfff00000u;
    EXPECT_EQ(mem_plan_linux(map.data(), 1, &k, MiB, &p), MEM_PLAN_NO_WINDOW);
    // The low 32 bits are all zero, so a truncated copy would look like a kernel without a
    // preferred address.
    k.pref = 1ull << 40;
    EXPECT_EQ(mem_plan_linux(map.data(), 1, &k, MiB, &p), MEM_PLAN_NO_WINDOW);
    // Back to a valid kernel before each new kind of overflow, so that only one value is out of
    // range at a time.
    k = debian();
    // Loaded at 1 MiB the image would end at 0x1000ffff0; in 32 bits that is 0xffff0, below its
    // own start.
    k.size = 0xfffffff0u;
    EXPECT_EQ(mem_plan_linux(map.data(), 1, &k, MiB, &p), MEM_PLAN_NO_IMAGE);
    k = debian();
    // Larger than everything below initrd_max. Subtracting it from 0x80000000 in 32 bits would
    // give 0x80001000, which looks like a usable address.
    EXPECT_EQ(mem_plan_linux(map.data(), 1, &k, 0xfffff000u, &p), MEM_PLAN_NO_INITRD);
}

// The result is 1 for a valid value, 0 when the option is absent and -1 when its value is bad.
// Numbers follow C prefixes: 0x317 is hexadecimal, 0317 is octal (207), and 08 is refused because
// 8 is no octal digit.
TEST(VgaMode, Values)
{
    struct tc {
        std::string line;
        int expect;
        uint16_t mode; // when expect is 1
    } cases[] = {
        {"root=/dev/sda1 ro", 0, 0},
        {"", 0, 0},
        {"vga=normal", 1, 0xffff},
        {"quiet vga=ext splash", 1, 0xfffe},
        {"vga=ask", 1, 0xfffd},
        {"vga=791", 1, 791},
        {"vga=0x317", 1, 0x317},
        {"vga=0X31F", 1, 0x31f},
        {"vga=0317", 1, 0317},
        {"vga=0", 1, 0},
        {"vga=65535", 1, 0xffff},
        {"vga=65536", -1, 0},
        {"vga=0x", -1, 0},
        {"vga=", -1, 0},
        {"vga=08", -1, 0},
        {"vga=12abc", -1, 0},
        {"vga=Normal", -1, 0},
        {"vga=normalx", -1, 0},
        {"vga=0x317 vga=ask", 1, 0xfffd}, // the last one counts
        {"vga=ask vga=bogus", -1, 0},     // the last one counts, even when bad
        {"vga=bogus vga=0x317", 1, 0x317},
        {"xvga=0x317 vga2=1 avga=ask", 0, 0}, // only the whole option name
        {"  vga=ext  ", 1, 0xfffe},
    };
    for (const auto &c : cases) {
        // A marker that no case expects as a mode, so the check below can tell that mode is left
        // untouched unless the result is 1.
        uint16_t mode = 0x1234;
        int r = linux_vga_mode(c.line.data(), static_cast<uint32_t>(c.line.size()), &mode);
        EXPECT_EQ(r, c.expect) << '"' << c.line << '"';
        EXPECT_EQ(mode, c.expect == 1 ? c.mode : 0x1234) << '"' << c.line << '"';
    }
    // The length bounds the line: an option past it is not seen.
    const std::string line = "quiet vga=ask";
    uint16_t mode = 0;
    // The first six characters are "quiet ". The rest of the option is still in the buffer, so
    // this fails if the parser reads on to a terminator.
    EXPECT_EQ(linux_vga_mode(line.data(), 6, &mode), 0);
    EXPECT_EQ(linux_vga_mode(line.data(), 9, &mode), 0);   // "vga": not the option
    EXPECT_EQ(linux_vga_mode(line.data(), 10, &mode), -1); // "vga=": no value
}

// The kernel's limit from cmdline_size, and which part of a line with
// boot-once options after the entry's own goes to the kernel.
TEST(Cmdline, LimitAndFit)
{
    EXPECT_EQ(linux_cmdline_limit(2047), 2047u); // Debian's kernel
    EXPECT_EQ(linux_cmdline_limit(255), 255u);
    EXPECT_EQ(linux_cmdline_limit(0), LINUX_CMDLINE_MAX - 1); // no field: the loader's own
    // A limit larger than the loader's own is capped to the same value as a missing one.
    EXPECT_EQ(linux_cmdline_limit(0x7fffffff), LINUX_CMDLINE_MAX - 1);
    struct tc {
        // len is the whole line, keep the part that is the entry's own; the difference is what may
        // be dropped. The limit is inclusive: with 1023, a keep of 1023 still passes and 1024 is
        // too long.
        uint32_t limit, len, keep;
        int expect;
        uint32_t passed;
    } cases[] = {
        {2047, 975, 975, LINUX_CMDLINE_FITS, 975},
        {2047, 1216, 975, LINUX_CMDLINE_FITS, 1216}, // 975 + space + 240: fits 2047, not 1023
        {2047, 2047, 1000, LINUX_CMDLINE_FITS, 2047},
        {2047, 2048, 1000, LINUX_CMDLINE_ONCE_DROPPED, 1000},
        {1023, 1216, 975, LINUX_CMDLINE_ONCE_DROPPED, 975},
        {1023, 1216, 1023, LINUX_CMDLINE_ONCE_DROPPED, 1023},
        {1023, 1216, 1024, LINUX_CMDLINE_TOO_LONG, 7},
        {255, 300, 300, LINUX_CMDLINE_TOO_LONG, 7}, // an edited line, nothing to drop
        {255, 0, 0, LINUX_CMDLINE_FITS, 0},
    };
    for (const auto &c : cases) {
        // A marker: the too-long cases expect 7 back, meaning that passed is not written when
        // nothing can go to the kernel.
        uint32_t passed = 7;
        EXPECT_EQ(linux_cmdline_fit(c.limit, c.len, c.keep, &passed), c.expect)
            << c.limit << ' ' << c.len << ' ' << c.keep;
        EXPECT_EQ(passed, c.passed) << c.limit << ' ' << c.len << ' ' << c.keep;
    }
}

// Reserved ranges win over the usable ranges they overlap: the map that
// results, and the initrd of the map firmware reported with a reserved
// range at the top of a usable one.
TEST(MemPlan, ReservedRangesWin)
{
    struct tc {
        const char *what;
        std::vector<mem_range> usable;
        mem_range reserved;
        // Capacity of the array. Cutting a hole in a range needs one more entry; when there is
        // none, the upper part is given up and the reserved bytes stay excluded.
        int max;
        std::vector<mem_range> expect;
    } cases[] = {
        {"at the top", {{MiB, 0x80000000}}, {0x7f000000, 0x80000000}, 4, {{MiB, 0x7f000000}}},
        {"over the top", {{MiB, 0x80000000}}, {0x7f000000, 0x90000000}, 4, {{MiB, 0x7f000000}}},
        {"at the start", {{MiB, 0x80000000}}, {0, 2 * MiB}, 4, {{2 * MiB, 0x80000000}}},
        {"in the middle",
         {{MiB, 64 * MiB}},
         {8 * MiB, 9 * MiB},
         4,
         {{MiB, 8 * MiB}, {9 * MiB, 64 * MiB}}},
        {"in the middle, no room for the upper part",
         {{MiB, 64 * MiB}},
         {8 * MiB, 9 * MiB},
         1,
         {{MiB, 8 * MiB}}},
        {"all of one, part of the next",
         {{0, 0x9fc00}, {MiB, 16 * MiB}, {32 * MiB, 64 * MiB}},
         {0, 2 * MiB},
         4,
         {{32 * MiB, 64 * MiB}, {2 * MiB, 16 * MiB}}},
        {"all of every one", {{MiB, 2 * MiB}, {2 * MiB, 3 * MiB}}, {0, 4 * MiB}, 4, {}},
        {"beside", {{MiB, 2 * MiB}}, {2 * MiB, 3 * MiB}, 4, {{MiB, 2 * MiB}}},
        {"empty", {{MiB, 2 * MiB}}, {MiB + 5, MiB + 5}, 4, {{MiB, 2 * MiB}}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<mem_range> map = c.usable;
        // The ranges are edited in place, so the array needs max entries, while the call is told
        // how many are in use.
        map.resize(static_cast<size_t>(c.max));
        int n = mem_plan_reserve(map.data(), static_cast<int>(c.usable.size()), c.max,
                                 c.reserved.start, c.reserved.end);
        // Fatal, because the loop indexes expect up to n. The comparison depends on order: a range
        // that is swallowed whole is replaced by the last one, so 32 to 64 MiB comes first in that
        // case.
        ASSERT_EQ(n, static_cast<int>(c.expect.size()));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(map[i].start, c.expect[i].start) << i;
            EXPECT_EQ(map[i].end, c.expect[i].end) << i;
        }
    }

    // As firmware reports it: E820 entries in any order, 64-bit.
    mem_map fw{};
    // The arguments are start, length and E820 type, 1 for usable and 2 for reserved. This entry
    // covers 0x7f000000 to 0x80000000 and comes before the usable range it cuts, so the
    // subtraction cannot depend on the order of the entries.
    mem_map_add(&fw, 0x7f000000, 0x1000000, 2);
    mem_map_add(&fw, 0, 0x9fc00, 1);
    mem_map_add(&fw, MiB, 0x80000000 - MiB, 1);
    mem_map_add(&fw, 0xfffc0000, 0x40000, 2);
    mem_map_add(&fw, 0x100000000ull, 0x80000000, 1); // above what the loader reaches
    mem_map_add(&fw, 0xfffd0000, ~0ull, 1);          // to the end of the address space, reserved
    // Two ranges remain: low memory, and 1 MiB up to 0x7f000000. Fatal, since map[0] and map[1]
    // are read next.
    ASSERT_EQ(mem_map_finish(&fw), 2);
    std::vector<mem_range> map(fw.usable, fw.usable + fw.usable_count);
    EXPECT_EQ(map[0].start, 0u);
    EXPECT_EQ(map[1].start, MiB);
    EXPECT_EQ(map[1].end, 0x7f000000u);
    mem_plan p{};
    const uint32_t initrd = 30 * MiB;
    const kernel_layout k = debian();
    ASSERT_EQ(mem_plan_linux(map.data(), static_cast<int>(map.size()), &k, initrd, &p),
              MEM_PLAN_OK);
    check_plan(map, k, initrd, p);
    // check_plan only compares with the map computed above, so the bound is repeated here as a
    // literal. Under initrd_max alone the initrd could reach 0x80000000, inside the reserved
    // range.
    EXPECT_LE(p.initrd_at + initrd, 0x7f000000u);
}
