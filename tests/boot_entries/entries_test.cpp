// The loader's boot-entry logic, built for the host: entry files,
// loader.conf, version order, menu order, the default entry, glob patterns
// and the boot-once command.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

extern "C" {
#include "images/entries/entries.h"
}

namespace {

// Holds the outcome of one parse. The entry sits behind a unique_ptr, so parse() can hand the
// result back by value without copying the whole boot_entry. why starts at -1, so a call that
// stores no reason leaves a value that does not match the reason a test expects.
struct parsed {
    bool shown = false;
    int why = -1;
    std::unique_ptr<boot_entry> e = std::make_unique<boot_entry>();
};

// Parses from a heap copy of exactly text.size() bytes, so that a read past
// the end is caught by AddressSanitizer.
parsed parse(const std::string &text, const std::string &id = "debian")
{
    parsed p;
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.data(), text.size());
    std::unique_ptr<char[]> id_copy(new char[id.size() + 1]);
    memcpy(id_copy.get(), id.data(), id.size());
    // Fills the entry with non-zero bytes first. A field the parser forgets to write then reads as
    // a run of 'Z' and not as an empty string, so the tests for empty fields and for terminators
    // mean something.
    memset(p.e.get(), 0x5a, sizeof *p.e);
    // The comparison with 1 pins down the return value: another non-zero result would count as not
    // shown.
    p.shown = entry_parse(p.e.get(), id_copy.get(), static_cast<uint32_t>(id.size()), copy.get(),
                          static_cast<uint32_t>(text.size()), &p.why) == 1;
    return p;
}

// Parses a loader.conf text into settings. As in parse(), the structure is filled with 0x5a
// beforehand, so defaults have to be written by loader_conf_parse itself: conf("") gives a timeout
// of 5 because the parser stores 5, not because of what was there before.
loader_conf conf(const std::string &text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.data(), text.size());
    loader_conf c;
    memset(&c, 0x5a, sizeof c);
    loader_conf_parse(&c, copy.get(), static_cast<uint32_t>(text.size()));
    return c;
}

std::string rep(char c, size_t n) { return std::string(n, c); }

// Reduces a comparison result to -1, 0 or 1, so that two results can be compared by direction
// alone: for -5 it computes 0 - 1 = -1, for 7 it computes 1 - 0 = 1.
int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

// ---------------------------------------------------------------- entries

TEST(EntryParse, FieldsFromAFullEntry)
{
    // Mixes what one file may contain: CR LF and bare LF line ends, blanks before keys and after
    // values, blank lines, a comment that hides a linux line, an unknown key and a last line
    // without a newline. The options line without a value must add nothing, not even a joining
    // space.
    const std::string text = "# Debian's entry\r\n"
                             "  title\t Debian GNU/Linux  \r\n"
                             "version 6.1.0-18-amd64\r\n"
                             "machine-id 0123456789abcdef\r\n"
                             "sort-key debian\r\n"
                             "\r\n"
                             "   \t \r\n"
                             "linux /vmlinuz-6.1.0-18-amd64\r\n"
                             "initrd /intel-ucode.img\r\n"
                             "initrd\t\t/initrd.img-6.1.0-18-amd64\n"
                             "options root=UUID=1234  ro\n"
                             "options\r\n"
                             "options\tquiet splash\t\n"
                             "frobnicate yes\n"
                             "architecture X64\n"
                             "#linux /wrong\n"
                             "title Debian 12";
    parsed p = parse(text, "debian-6.1.0-18");
    ASSERT_TRUE(p.shown) << p.why;
    EXPECT_EQ(p.why, ENTRY_SHOWN);
    const boot_entry &e = *p.e;
    EXPECT_STREQ(e.id, "debian-6.1.0-18");
    EXPECT_STREQ(e.title, "Debian 12"); // the later line wins
    EXPECT_STREQ(e.version, "6.1.0-18-amd64");
    EXPECT_STREQ(e.machine_id, "0123456789abcdef");
    EXPECT_STREQ(e.sort_key, "debian");
    // The architecture is accepted without regard to case but stored as written, so it stays "X64"
    // and is not turned into "x64".
    EXPECT_STREQ(e.architecture, "X64");
    EXPECT_STREQ(e.linux_path, "/vmlinuz-6.1.0-18-amd64");
    // An ASSERT, because the next two lines read initrd[0] and initrd[1], which hold nothing of
    // use when fewer paths were stored. The order is that of the file.
    ASSERT_EQ(e.initrd_count, 2);
    EXPECT_STREQ(e.initrd[0], "/intel-ucode.img");
    EXPECT_STREQ(e.initrd[1], "/initrd.img-6.1.0-18-amd64");
    // Joined by one space; blanks inside a value are kept as they are.
    EXPECT_STREQ(e.options, "root=UUID=1234  ro quiet splash");
    EXPECT_STREQ(e.chainload, "");
}

// Relies on the 0x5a fill in parse(): a key that is absent from the file must still leave a
// terminated empty string, and the initrd count must be set to 0, or the menu code would work with
// leftover bytes.
TEST(EntryParse, EmptyFieldsAreEmpty)
{
    parsed p = parse("linux /vmlinuz\n");
    ASSERT_TRUE(p.shown);
    EXPECT_STREQ(p.e->title, "");
    EXPECT_STREQ(p.e->version, "");
    EXPECT_STREQ(p.e->machine_id, "");
    EXPECT_STREQ(p.e->sort_key, "");
    EXPECT_STREQ(p.e->architecture, "");
    EXPECT_STREQ(p.e->options, "");
    EXPECT_STREQ(p.e->chainload, "");
    EXPECT_EQ(p.e->initrd_count, 0);
}

// One reason per file. A value of SIZE - 1 characters fits its field, since the last byte is for
// the terminator; one of SIZE characters refuses the whole entry and is not cut short. That holds
// even if a later line gives a good value for the same key ("too long, replaced later"), while an
// over-long value of an unknown key does no harm.
TEST(EntryParse, ShownOrNot)
{
    // The least that makes an entry shown. A case that starts or ends with this line and is still
    // refused is therefore refused for the line added to it.
    const std::string lx = "linux /vmlinuz\n";
    struct tc {
        const char *name;
        std::string text;
        // For joined options the space counts too: 511 + 1 + (ENTRY_OPTIONS_SIZE - 513) is
        // ENTRY_OPTIONS_SIZE - 1, which fits, and one more character does not. For chainload,
        // "hd1" plus ENTRY_CHAINLOAD_SIZE - 5 blanks plus "2" is likewise SIZE - 1, which shows
        // that blanks inside the value use up room.
        int why;
    } cases[] = {
        {"plain", lx, ENTRY_SHOWN},
        {"empty file", "", ENTRY_BAD_NO_LINUX},
        {"no linux", "title Debian\noptions quiet\ninitrd /initrd\n", ENTRY_BAD_NO_LINUX},
        {"linux without value", "linux\ntitle x\n", ENTRY_BAD_NO_LINUX},
        {"linux without value, blanks", "linux \t \r\n", ENTRY_BAD_NO_LINUX},
        {"linux commented out", "# linux /vmlinuz\n", ENTRY_BAD_NO_LINUX},
        {"comment after blanks", "  #linux /vmlinuz\n", ENTRY_BAD_NO_LINUX},
        {"key and value not separated", "linux/vmlinuz\n", ENTRY_BAD_NO_LINUX},
        {"keys are lower case", "Linux /vmlinuz\n", ENTRY_BAD_NO_LINUX},
        {"tab separated", "linux\t/vmlinuz", ENTRY_SHOWN},
        {"last line without newline", "title x\nlinux /vmlinuz", ENTRY_SHOWN},
        {"last line CR only", "linux /vmlinuz\r", ENTRY_SHOWN},
        {"efi", lx + "efi /EFI/x.efi\n", ENTRY_BAD_FIRMWARE},
        {"efi before linux", "efi /x.efi\n" + lx, ENTRY_BAD_FIRMWARE},
        {"devicetree", lx + "devicetree /dtb\n", ENTRY_BAD_FIRMWARE},
        {"devicetree-overlay", lx + "devicetree-overlay /a.dtbo\n", ENTRY_BAD_FIRMWARE},
        {"efi without value ignored", lx + "efi\n", ENTRY_SHOWN},
        {"efi-like unknown key", lx + "efi-something x\n", ENTRY_SHOWN},
        {"arch x86", lx + "architecture x86\n", ENTRY_SHOWN},
        {"arch x64", lx + "architecture x64\n", ENTRY_SHOWN},
        {"arch X86 upper", lx + "architecture X86\n", ENTRY_SHOWN},
        {"arch ia32", lx + "architecture ia32\n", ENTRY_SHOWN},
        {"arch IA32 upper", lx + "architecture IA32 \n", ENTRY_SHOWN},
        {"arch aa64", lx + "architecture aa64\n", ENTRY_BAD_ARCH},
        {"arch arm", lx + "architecture arm\n", ENTRY_BAD_ARCH},
        {"arch x86_64", lx + "architecture x86_64\n", ENTRY_BAD_ARCH},
        {"arch x8", lx + "architecture x8\n", ENTRY_BAD_ARCH},
        {"arch x864", lx + "architecture x864\n", ENTRY_BAD_ARCH},
        {"arch without value ignored", lx + "architecture\n", ENTRY_SHOWN},
        {"eight initrds",
         lx +
             [] {
                 std::string s;
                 // Writes "initrd /i0", "initrd /i1" and so on, exactly as many lines as the entry
                 // has places for.
                 for (int i = 0; i < ENTRY_INITRDS; ++i)
                     s += "initrd /i" + std::to_string(i) + "\n";
                 return s;
             }(),
         ENTRY_SHOWN},
        {"nine initrds",
         lx +
             [] {
                 std::string s;
                 // The <= gives one line more than there are places. The entry is then refused
                 // with ENTRY_BAD_MANY; booting with the last initrd silently dropped would be
                 // worse than not offering the entry.
                 for (int i = 0; i <= ENTRY_INITRDS; ++i)
                     s += "initrd /i" + std::to_string(i) + "\n";
                 return s;
             }(),
         ENTRY_BAD_MANY},
        {"title fits", lx + "title " + rep('t', ENTRY_TITLE_SIZE - 1) + "\n", ENTRY_SHOWN},
        {"title too long", lx + "title " + rep('t', ENTRY_TITLE_SIZE) + "\n", ENTRY_BAD_LONG},
        {"version fits", lx + "version " + rep('1', ENTRY_FIELD_SIZE - 1), ENTRY_SHOWN},
        {"version too long", lx + "version " + rep('1', ENTRY_FIELD_SIZE), ENTRY_BAD_LONG},
        {"machine-id too long", lx + "machine-id " + rep('a', ENTRY_FIELD_SIZE), ENTRY_BAD_LONG},
        {"sort-key too long", lx + "sort-key " + rep('a', ENTRY_FIELD_SIZE), ENTRY_BAD_LONG},
        {"architecture too long", lx + "architecture " + rep('a', ENTRY_FIELD_SIZE),
         ENTRY_BAD_LONG},
        {"linux fits", "linux /" + rep('k', ENTRY_PATH_SIZE - 2), ENTRY_SHOWN},
        {"linux too long", "linux /" + rep('k', ENTRY_PATH_SIZE - 1), ENTRY_BAD_LONG},
        {"initrd too long", lx + "initrd /" + rep('k', ENTRY_PATH_SIZE - 1), ENTRY_BAD_LONG},
        {"too long, replaced later", "linux /" + rep('k', ENTRY_PATH_SIZE) + "\n" + lx,
         ENTRY_BAD_LONG},
        {"unknown key too long", lx + "whatever " + rep('k', 4000), ENTRY_SHOWN},
        {"options fit", lx + "options " + rep('o', ENTRY_OPTIONS_SIZE - 1), ENTRY_SHOWN},
        {"options too long", lx + "options " + rep('o', ENTRY_OPTIONS_SIZE), ENTRY_BAD_LONG},
        {"joined options fit",
         lx + "options " + rep('o', 511) + "\noptions " + rep('p', ENTRY_OPTIONS_SIZE - 513),
         ENTRY_SHOWN},
        {"joined options too long",
         lx + "options " + rep('o', 511) + "\noptions " + rep('p', ENTRY_OPTIONS_SIZE - 512),
         ENTRY_BAD_LONG},
        {"a full field, then one more option",
         lx + "options " + rep('o', ENTRY_OPTIONS_SIZE - 1) + "\noptions x", ENTRY_BAD_LONG},
        {"chainload without linux", "title Other\nchainload hd1 2 \t\r\n", ENTRY_SHOWN},
        {"chainload without value", "title Other\nchainload\n", ENTRY_BAD_NO_LINUX},
        {"chainload beside linux", lx + "chainload hd0\n", ENTRY_BAD_CHAINLOAD},
        {"chainload before linux", "chainload hd0\n" + lx, ENTRY_BAD_CHAINLOAD},
        {"chainload, arch aa64", "chainload hd0\narchitecture aa64\n", ENTRY_BAD_ARCH},
        {"chainload, efi", "chainload hd0\nefi /x.efi\n", ENTRY_BAD_FIRMWARE},
        {"chainload bad", "chainload hd0 5\n", ENTRY_BAD_CHAINLOAD},
        {"chainload fits", "chainload hd1" + rep(' ', ENTRY_CHAINLOAD_SIZE - 5) + "2", ENTRY_SHOWN},
        {"chainload too long", "chainload hd1" + rep(' ', ENTRY_CHAINLOAD_SIZE - 4) + "2",
         ENTRY_BAD_LONG},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.text);
        EXPECT_EQ(p.why, c.why) << c.name;
        // Ties the two results together: an entry is shown exactly when the reason is ENTRY_SHOWN,
        // so callers may test either one.
        EXPECT_EQ(p.shown, c.why == ENTRY_SHOWN) << c.name;
    }
}

// The same files read for each firmware: under UEFI an efi line makes a
// hand-over entry and a chainload line one not shown; the BIOS the other way
// round.
TEST(EntryParse, ForEachFirmware)
{
    const std::string lx = "linux /vmlinuz\n";
    struct tc {
        const char *name;
        std::string text;
        // The reason expected from each firmware for the same text. Where several things are wrong
        // the table also fixes which is reported: under the BIOS an over-long efi path is
        // ENTRY_BAD_FIRMWARE, not ENTRY_BAD_LONG, and under UEFI a malformed chainload target is
        // ENTRY_BAD_FIRMWARE too. An efi line beside a linux line gives UEFI two things to start,
        // which is ENTRY_BAD_CHAINLOAD.
        int bios, efi;
    } cases[] = {
        {"linux", lx, ENTRY_SHOWN, ENTRY_SHOWN},
        {"efi", "title Shell\nefi /EFI/tools/shell.efi\n", ENTRY_BAD_FIRMWARE, ENTRY_SHOWN},
        {"efi beside linux", lx + "efi /x.efi\n", ENTRY_BAD_FIRMWARE, ENTRY_BAD_CHAINLOAD},
        {"efi without value", "efi\n", ENTRY_BAD_NO_LINUX, ENTRY_BAD_NO_LINUX},
        {"efi fits", "efi /" + rep('e', ENTRY_PATH_SIZE - 2), ENTRY_BAD_FIRMWARE, ENTRY_SHOWN},
        {"efi too long", "efi /" + rep('e', ENTRY_PATH_SIZE - 1), ENTRY_BAD_FIRMWARE,
         ENTRY_BAD_LONG},
        {"efi, arch aa64", "efi /x.efi\narchitecture aa64\n", ENTRY_BAD_FIRMWARE, ENTRY_BAD_ARCH},
        {"chainload", "chainload hd0\n", ENTRY_SHOWN, ENTRY_BAD_FIRMWARE},
        {"chainload bad", "chainload hd0 5\n", ENTRY_BAD_CHAINLOAD, ENTRY_BAD_FIRMWARE},
        {"chainload and efi", "chainload hd0\nefi /x.efi\n", ENTRY_BAD_FIRMWARE,
         ENTRY_BAD_FIRMWARE},
        {"devicetree", lx + "devicetree /dtb\n", ENTRY_BAD_FIRMWARE, ENTRY_BAD_FIRMWARE},
    };
    for (const auto &c : cases) {
        for (int fw : {ENTRY_FOR_BIOS, ENTRY_FOR_EFI}) {
            std::unique_ptr<char[]> copy(new char[c.text.size() + 1]);
            memcpy(copy.get(), c.text.data(), c.text.size());
            // make_unique zeroes the entry, so this loop says nothing about fields left unwritten;
            // it checks the reason and the return value.
            auto e = std::make_unique<boot_entry>();
            int why = -1;
            int shown = entry_parse_for(e.get(), fw, "x", 1, copy.get(),
                                        static_cast<uint32_t>(c.text.size()), &why);
            int want = fw == ENTRY_FOR_EFI ? c.efi : c.bios;
            EXPECT_EQ(why, want) << c.name << (fw == ENTRY_FOR_EFI ? " (UEFI)" : " (BIOS)");
            EXPECT_EQ(shown, want == ENTRY_SHOWN) << c.name;
        }
    }
    parsed bios = parse("title Shell\nefi /EFI/tools/shell.efi\n");
    EXPECT_EQ(bios.why, ENTRY_BAD_FIRMWARE) << "entry_parse reads for the BIOS";
    // Left uninitialised on purpose of the checks below: the empty chainload string has to come
    // from the parser.
    boot_entry e;
    const char text[] = "title Shell\nefi /EFI/tools/shell.efi \r\n";
    // sizeof text - 1 leaves the array's terminator out, as a file read from disk has none. The
    // null pointer says that the reason is not wanted.
    ASSERT_EQ(entry_parse_for(&e, ENTRY_FOR_EFI, "x", 1, text, sizeof text - 1, nullptr), 1);
    // The blank and the CR at the end of the line are not part of the path.
    EXPECT_STREQ(e.efi, "/EFI/tools/shell.efi");
    EXPECT_STREQ(e.chainload, "");
}

// The hand-over target, by itself and through an entry (which keeps the
// value as written).
TEST(EntryParse, ChainloadTargets)
{
    struct tc {
        const char *value;
        // Disks run from 0 to 15 and partitions from 0 to 4, written without leading zeros. A
        // partition of 0 means none was named, so "hd9" and "hd9 0" would give the same pair.
        // Anything after the partition, a sign, a comma or another prefix makes the value no
        // target at all.
        int disk, part; // disk -1: not a target
    } cases[] = {
        {"hd0", 0, 0},      {"hd1 2", 1, 2},    {"hd15 4", 15, 4}, {"hd9 0", 9, 0},
        {"hd10\t1", 10, 1}, {"hd3 \t 3", 3, 3}, {"hd12", 12, 0},   {"hd16", -1, 0},
        {"hd99", -1, 0},    {"hd100", -1, 0},   {"hd01", -1, 0},   {"hd00", -1, 0},
        {"hd1 5", -1, 0},   {"hd1 02", -1, 0},  {"hd1 12", -1, 0}, {"hd1 2 3", -1, 0},
        {"hd1 -1", -1, 0},  {"hd-1", -1, 0},    {"hd", -1, 0},     {"h", -1, 0},
        {"hd 1", -1, 0},    {"hd1,2", -1, 0},   {"hd1x", -1, 0},   {"HD0", -1, 0},
        {"sd0", -1, 0},     {"fd0", -1, 0},     {"hd1 p2", -1, 0}, {"(hd0)", -1, 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.value);
        // A number no case expects, so a call that succeeds without storing a partition is
        // noticed. "hd0" must store 0 and not leave the variable alone.
        int part = -7;
        EXPECT_EQ(entry_chainload_target(c.value, &part), c.disk);
        // On failure the stored partition is not looked at, so callers should read it only after a
        // result of 0 or more.
        if (c.disk >= 0) {
            EXPECT_EQ(part, c.part);
        }
        parsed p = parse(std::string("title Other\nchainload ") + c.value + "\n");
        EXPECT_EQ(p.shown, c.disk >= 0);
        EXPECT_EQ(p.why, c.disk >= 0 ? ENTRY_SHOWN : ENTRY_BAD_CHAINLOAD);
        // The value is kept even when the entry is refused: for "hd1 5" the reason is
        // ENTRY_BAD_CHAINLOAD and chainload still holds "hd1 5". Blanks inside the value are kept
        // as well, so whoever uses the field has to run it through entry_chainload_target.
        EXPECT_STREQ(p.e->chainload, c.value);
        EXPECT_STREQ(p.e->linux_path, "");
    }
}

// 511 characters, the joining space and another 511 make 1023, and the whole text must come back
// with its terminator. This needs ENTRY_OPTIONS_SIZE to be at least 1024.
TEST(EntryParse, JoinedOptionsUpToTheLastByte)
{
    parsed p = parse("linux /vmlinuz\noptions " + rep('o', 511) + "\noptions " + rep('p', 511));
    ASSERT_TRUE(p.shown);
    EXPECT_EQ(std::string(p.e->options), rep('o', 511) + " " + rep('p', 511));
}

// An id that does not fit refuses the entry, with the same reason as an over-long field. Cutting
// it short could make two files share one id, and ids are what the default and the saved label are
// matched against. A blank inside an id is allowed.
TEST(EntryParse, IdLength)
{
    EXPECT_TRUE(parse("linux /vmlinuz\n", rep('i', ENTRY_ID_SIZE - 1)).shown);
    parsed p = parse("linux /vmlinuz\n", rep('i', ENTRY_ID_SIZE));
    EXPECT_FALSE(p.shown);
    EXPECT_EQ(p.why, ENTRY_BAD_LONG);
    EXPECT_STREQ(parse("linux /vmlinuz\n", "a b").e->id, "a b");
}

// A null reason pointer must work on both ways out. The second call passes 5 bytes, just "linux"
// without a value, and so takes the refusing path.
TEST(EntryParse, ReasonMayBeOmitted)
{
    boot_entry e;
    const char text[] = "linux /vmlinuz\n";
    EXPECT_EQ(entry_parse(&e, "x", 1, text, sizeof text - 1, nullptr), 1);
    EXPECT_EQ(entry_parse(&e, "x", 1, text, 5, nullptr), 0);
}

TEST(EntryParse, LengthBoundsTheText)
{
    // The bytes after len belong to someone else.
    const char text[] = "title a\nlinux /vmlinuz\n";
    parsed p;
    // The first 8 bytes are "title a" and its newline, so the linux line lies outside the text.
    // The title is still filled in, although the entry is refused.
    EXPECT_EQ(entry_parse(p.e.get(), "x", 1, text, 8, &p.why), 0);
    EXPECT_EQ(p.why, ENTRY_BAD_NO_LINUX);
    EXPECT_STREQ(p.e->title, "a");
    // 17 bytes end after "linux /vm". The path stops there: the end of the text closes a value
    // just as a newline does. The same entry is reused, so a second parse must replace what the
    // first one left.
    ASSERT_EQ(entry_parse(p.e.get(), "x", 1, text, 17, &p.why), 1);
    EXPECT_STREQ(p.e->linux_path, "/vm");
}

// ---------------------------------------------------------------- versions

TEST(VersionCmp, Pairs)
{
    struct tc {
        const char *a, *b;
        // The result is exactly -1, 0 or 1, not just a sign. At the first difference the order is
        // '~', the end of the string, '-', '^', '.', letters, digits. Runs of digits are compared
        // as numbers, so "1.10" is above "1.9"; the 30-digit pair shows that this must work for
        // numbers no integer type here could hold.
        int expect;
    } cases[] = {
        {"1.0", "1.1", -1},
        {"1.10", "1.9", 1},
        {"5.10", "5.9.3", 1},
        {"1.0~rc1", "1.0", -1}, // '~' sorts before the end
        {"1.0~rc1", "1.0~rc2", -1},
        {"1.0~rc1", "1.0~beta", 1},
        {"1.0~~", "1.0~", 1}, // past both '~', the one left over is bigger
        {"1~", "1~!", -1},    // even when it is only skipped characters
        {"1", "1!", 0},       // which are otherwise skipped
        {"~1", "", -1},
        {"", "", 0},
        {"", "0", -1}, // the one that ended is smaller
        {"1.0", "1.0a", -1},
        {"v1", "v1.0", -1},
        {"6.1.0-18-amd64", "6.1.0-9-amd64", 1},
        {"6.1.0-18-amd64", "6.1.0-18-amd64", 0},
        {"1.0-1", "1.0", 1},        // the end before '-'
        {"1.0-1", "1.0^1", -1},     // '-' before '^'
        {"1.0-rc1", "1.0.rc1", -1}, // '-' before '.'
        {"1.0^1", "1.0", 1},        // the end before '^'
        {"1.0^1", "1.0.1", -1},     // '^' before '.'
        {"1.0^1", "1.0a", -1},      // '^' before letters
        {"1.0.1", "1.0a", -1},      // '.' before letters
        {"1.a", "1.0", -1},         // letters before digits
        {"a", "1", -1},
        {"001", "1", 0}, // leading zeros do not count
        {"1.01", "1.1", 0},
        {"1.0010", "1.9", 1},
        {"0", "00", 0},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"99999999999999999999", "100000000000000000000", -1},
        {"abc", "abd", -1},
        {"ab", "abc", -1}, // a prefix is smaller
        {"1.0rc", "1.0rca", -1},
        {"1.0rc1", "1.0rca", -1},
        {"B", "a", -1}, // byte order, upper case first
        {"1.0a", "1.0B", 1},
        {"1_0", "1.0", 1},  // '_' is skipped: "10" against "1.0"
        {"1.0 ", "1.0", 0}, // blanks are skipped
        {"1+0", "1.0", 1},
        {"+1", "1", 0},
        {"2:1.0", "2:1.0", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(entry_version_cmp(c.a, c.b), c.expect) << '"' << c.a << "\" vs \"" << c.b << '"';
        // The same pair the other way round must give the opposite answer. A comparison that is
        // not symmetric in this way would make the menu depend on the order in which entries were
        // read.
        EXPECT_EQ(entry_version_cmp(c.b, c.a), -c.expect) << '"' << c.b << "\" vs \"" << c.a << '"';
    }
}

TEST(VersionCmp, AscendingChain)
{
    // Listed from smallest to largest, with no two alike. "10~rc" stands after "2a" because 10 is
    // above 2 before the '~' is even reached.
    const char *chain[] = {"~",     "",      "0",     "1.0~rc1", "1.0",   "1.0-1",
                           "1.0^1", "1.0.1", "1.0a",  "1.0b",    "1.1",   "1.9",
                           "1.10",  "2",     "2.0.0", "2a",      "10~rc", "10"};
    const size_t n = sizeof chain / sizeof chain[0];
    // Compares all pairs and not only neighbours, which also shows that the order is transitive,
    // as a sort needs. The expected value comes from the positions: for i = 2 and j = 5 it is 0 -
    // 1 = -1, and on the diagonal 0.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j)
            EXPECT_EQ(entry_version_cmp(chain[i], chain[j]), (i > j) - (i < j))
                << '"' << chain[i] << "\" vs \"" << chain[j] << '"';
}

// ---------------------------------------------------------------- menu order

namespace {

// What the menu order looks at. The strings are borrowed; make_list copies them, so they need to
// live only until it returns.
struct entry_fields {
    const char *id, *sort_key, *machine_id, *version;
};

// Builds entries directly, without the parser, so that the sorting tests depend on nothing else.
// strcpy checks no length: each string has to fit its field with its terminator.
std::vector<boot_entry> make_list(const std::vector<entry_fields> &fields)
{
    std::vector<boot_entry> list(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        boot_entry &e = list[i];
        // Zeroing leaves counter empty and tries_left at 0, whereas the parser stores -1 in
        // tries_left for a name without a counter. Sorting must therefore not take a 0 alone as
        // "no tries left"; an empty counter means that nothing is counted.
        memset(&e, 0, sizeof e);
        strcpy(e.id, fields[i].id);
        strcpy(e.sort_key, fields[i].sort_key);
        strcpy(e.machine_id, fields[i].machine_id);
        strcpy(e.version, fields[i].version);
        strcpy(e.linux_path, "/vmlinuz");
    }
    return list;
}

// The entries themselves are not moved by sorting. order holds indexes into list, and this writes
// the ids in the sequence those indexes give.
std::string ids_in_order(const std::vector<boot_entry> &list, const std::vector<int> &order)
{
    std::string s;
    for (int i : order)
        s += std::string(s.empty() ? "" : " ") + list[static_cast<size_t>(i)].id;
    return s;
}

// Takes order by value, so that sorting works on a copy. TiesGoByTheId depends on this:
// next_permutation has to go on from the unsorted arrangement.
std::string sorted_ids(const std::vector<boot_entry> &list, std::vector<int> order)
{
    entries_sort(list.data(), order.data(), static_cast<int>(order.size()));
    return ids_in_order(list, order);
}

std::vector<int> identity(size_t n)
{
    std::vector<int> order(n);
    for (size_t i = 0; i < n; ++i)
        order[i] = static_cast<int>(i);
    return order;
}

} // namespace

// Entries with a sort-key come first, by sort-key, then machine-id ascending, then version with
// the newest first. That puts e (6.1.0-18) before d (6.1.0-9), and c after both for its machine-id
// m2. The tail without sort-keys goes by id in descending version order, so linux-6.10 stands
// above linux-6.9. Ids equal as versions go by their bytes, ascending: a1 before a_1.
TEST(EntriesSort, KeysAndTheTail)
{
    const auto list = make_list({
        {"zz-1", "", "", "9"},
        {"b", "fedora", "m1", "6.9"},
        {"c", "debian", "m2", "6.1"},
        {"d", "debian", "m1", "6.1.0-9"},
        {"e", "debian", "m1", "6.1.0-18"},
        {"linux-6.9", "", "", ""},
        {"linux-6.10", "", "", ""},
        {"f", "debian", "m1", "6.1.0-18"}, // like e: the id decides
        {"a1", "", "", ""},
        {"a_1", "", "", ""},            // like a1 ('_' is skipped): bytes decide
        {"Debian", "debian-2", "", ""}, // sort-key order is plain byte order
        {"g", "Debian", "m9", "1"},
        {"h", "debian", "", "1"}, // empty machine-id first
    });
    EXPECT_EQ(sorted_ids(list, identity(list.size())),
              "g h f e d c Debian b zz-1 linux-6.10 linux-6.9 a1 a_1");
}

// Entries alike in sort-key, machine-id and version (and ids alike in
// version order) come out in one order whatever the directory order, so
// that a default pattern picks the same entry on every file system.
TEST(EntriesSort, TiesGoByTheId)
{
    const auto list = make_list({
        {"debian-b", "debian", "m1", "6.1.0-18"},
        {"debian-a", "debian", "m1", "6.1.0-18"},
        {"debian-c", "debian", "m1", "6.1.0-018"},
        {"a1", "", "", ""},
        {"a_1", "", "", ""},
        {"a.1", "", "", ""}, // not alike: '.' sorts first
        {"a01", "", "", ""},
    });
    const std::string expected = "debian-c debian-b debian-a a01 a1 a_1 a.1";
    // next_permutation visits all arrangements only if it starts from the ascending one, which
    // identity gives. For 7 entries that is 5040 sorts.
    std::vector<int> order = identity(list.size());
    do {
        // An ASSERT, so that a wrong order is reported once, with its input, and not thousands of
        // times.
        ASSERT_EQ(sorted_ids(list, order), expected) << "input " << ids_in_order(list, order);
    } while (std::next_permutation(order.begin(), order.end()));
    loader_conf c = conf("default debian-*\n");
    // An arbitrary starting order for one more sort, whose result is then used to choose a
    // default.
    std::vector<int> sorted = {4, 2, 6, 0, 1, 5, 3};
    entries_sort(list.data(), sorted.data(), static_cast<int>(sorted.size()));
    // entries_default returns a place in the menu, not an index into list, hence the two lookups:
    // place 0 gives sorted[0], which is 2, and list[2] is debian-c. All three debian entries match
    // the pattern; the first in the menu wins. Its version 6.1.0-018 equals 6.1.0-18, so the id
    // put it there.
    EXPECT_STREQ(list[static_cast<size_t>(sorted[static_cast<size_t>(
                          entries_default(list.data(), sorted.data(), 7, &c, "", 0))])]
                     .id,
                 "debian-c");
}

// debian-old comes first although it shares its sort-key with newer-looking entries, because
// machine-id "l" sorts before "m" and is looked at before the version. Among the ids,
// linux-6.10-rc1 stands above linux-6.10 and linux-6.10~rc1 below it, as '-' sorts after the end
// of a string and '~' before it.
TEST(EntriesSort, EveryRotationGivesTheSameMenu)
{
    const auto list = make_list({
        {"arch", "", "", ""},
        {"fedora-6.9", "fedora", "m", "6.9"},
        {"debian-6.1.0-9", "debian", "m", "6.1.0-9"},
        {"debian-6.1.0-18", "debian", "m", "6.1.0-18"},
        {"debian-old", "debian", "l", "6.1.0-99"},
        {"linux-6.9", "", "", ""},
        {"linux-6.10", "", "", ""},
        {"linux-6.10-rc1", "", "", ""},
        {"linux-6.10~rc1", "", "", ""},
    });
    const std::string expected = "debian-old debian-6.1.0-18 debian-6.1.0-9 fedora-6.9 "
                                 "linux-6.10-rc1 linux-6.10 linux-6.10~rc1 linux-6.9 arch";
    for (size_t r = 0; r < list.size(); ++r) {
        std::vector<int> order(list.size());
        // Starts the sequence at r and wraps round: for r = 2 and 9 entries it is 2, 3, up to 8,
        // then 0 and 1.
        for (size_t i = 0; i < list.size(); ++i)
            order[i] = static_cast<int>((i + r) % list.size());
        EXPECT_EQ(sorted_ids(list, order), expected) << "rotation " << r;
        // order still holds the unsorted rotation here, as sorted_ids worked on a copy, so this
        // really is the rotation backwards.
        std::reverse(order.begin(), order.end());
        EXPECT_EQ(sorted_ids(list, order), expected) << "reversed rotation " << r;
    }
}

TEST(EntriesSort, FullMenu)
{
    std::vector<entry_fields> fields;
    std::vector<std::string> ids;
    // All ids are made before a pointer to one is taken. Growing the vector may move its strings,
    // which would leave pointers from c_str() dangling if both were done in one loop.
    for (int i = 0; i < ENTRIES_MAX; ++i)
        ids.push_back("linux-6." + std::to_string(i));
    for (const auto &id : ids)
        fields.push_back({id.c_str(), "", "", ""});
    const auto list = make_list(fields);
    std::vector<int> order = identity(list.size());
    entries_sort(list.data(), order.data(), ENTRIES_MAX);
    // The entries were stored with rising numbers and the menu lists the highest first, so the
    // order comes out exactly reversed: the last entry stored is at place 0. Sorting as text would
    // put 6.9 above 6.10 and fail here.
    for (int i = 0; i < ENTRIES_MAX; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], ENTRIES_MAX - 1 - i);
    entries_sort(list.data(), order.data(), 0); // nothing to do, nothing touched
    EXPECT_EQ(order[0], ENTRIES_MAX - 1);
}

// ---------------------------------------------------------------- loader.conf

TEST(LoaderConf, Settings)
{
    struct tc {
        // Pattern and saved replace each other: "default @saved" empties an earlier pattern, and a
        // later pattern clears saved. A default value that is too long or an unknown @ word leaves
        // the setting as it was, so "keep" survives the over-long line after it.
        std::string text, pattern;
        bool saved;
        // Seconds from 0 to 3600, or -1 for menu-force; 5 when nothing valid was given. A bad
        // value is ignored and does not reset the setting: "timeout 10" followed by "timeout junk"
        // stays 10. Leading zeros are accepted as decimal, signs and units are not.
        int timeout;
    } cases[] = {
        {"", "", false, 5},
        {"\n\n# nothing\n", "", false, 5},
        {"default debian-*\ntimeout 10\n", "debian-*", false, 10},
        {"  default\tdebian-*  \r\n\ttimeout  3 \r\n", "debian-*", false, 3},
        {"#default debian-*\n# timeout 1\n", "", false, 5},
        {"default @saved\n", "", true, 5},
        {"default @Saved\n", "", false, 5},
        {"default @saved-not\n", "", false, 5},
        {"default @other\n", "", false, 5},
        {"default foo\ndefault @other\n", "foo", false, 5}, // an unknown @-value changes nothing
        {"default foo\ndefault @saved\n", "", true, 5},
        {"default @saved\ndefault foo\n", "foo", false, 5},
        {"default a\ndefault b", "b", false, 5},
        {"default\ntimeout\n", "", false, 5},
        {"default a b c\n", "a b c", false, 5},
        {"default " + rep('p', ENTRY_ID_SIZE - 1), rep('p', ENTRY_ID_SIZE - 1), false, 5},
        {"default keep\ndefault " + rep('p', ENTRY_ID_SIZE), "keep", false, 5},
        {"timeout 0\n", "", false, 0},
        {"timeout 3600\n", "", false, 3600},
        {"timeout 3601\n", "", false, 5},
        {"timeout 007\n", "", false, 7},
        {"timeout -1\n", "", false, 5},
        {"timeout +1\n", "", false, 5},
        {"timeout 5s\n", "", false, 5},
        {"timeout 1.5\n", "", false, 5},
        {"timeout 99999999999999999999999\n", "", false, 5},
        {"timeout 4294967301\n", "", false, 5},
        {"timeout menu-force\n", "", false, -1},
        {"timeout menu-forced\n", "", false, 5},
        {"timeout menu-hidden\n", "", false, 5},
        {"timeout 10\ntimeout junk\n", "", false, 10},
        {"timeout menu-force\ntimeout 2\n", "", false, 2},
        {"Timeout 2\nDEFAULT x\n", "", false, 5},
        {"editor no\nconsole-mode max\nauto-entries 0\n", "", false, 5},
    };
    for (const auto &c : cases) {
        loader_conf lc = conf(c.text);
        // The std::string on the right makes this a comparison of contents and not of addresses.
        EXPECT_EQ(lc.default_pattern, c.pattern) << c.text;
        EXPECT_EQ(lc.default_saved, c.saved) << c.text;
        EXPECT_EQ(lc.timeout, c.timeout) << c.text;
    }
}

TEST(LoaderConf, AutomaticEntries)
{
    struct tc {
        std::string text;
        // The settings are stored in the negative, so a file that does not mention them leaves
        // both kinds of entry on. no, 0, off and FALSE switch off; yes, 1 and on switch on again.
        // Case matters in the key, which is why "Auto-Entries no" has no effect, but not in the
        // value.
        bool no_entries, no_firmware;
    } cases[] = {
        {"", false, false},
        {"auto-entries no\n", true, false},
        {"auto-firmware 0\n", false, true},
        {"auto-entries off\nauto-firmware FALSE\n", true, true},
        {"auto-entries no\nauto-entries yes\n", false, false},
        {"auto-entries no\nauto-entries maybe\n", true, false}, // not a boolean: kept
        {"auto-entries 1\nauto-firmware on\n", false, false},
        {"#auto-entries no\nAuto-Entries no\n", false, false},
    };
    for (const auto &c : cases) {
        loader_conf lc = conf(c.text);
        EXPECT_EQ(lc.no_auto_entries, c.no_entries) << c.text;
        EXPECT_EQ(lc.no_auto_firmware, c.no_firmware) << c.text;
    }
}

// The saved label counts whenever no pattern is in force, not just after "default @saved": an
// empty file and an unknown @ word leave the pattern empty too. The last valid default line
// decides.
TEST(LoaderConf, UsesSaved)
{
    auto uses_saved = [](const char *text) {
        loader_conf c = conf(text);
        return loader_conf_uses_saved(&c);
    };
    EXPECT_TRUE(uses_saved(""));
    EXPECT_TRUE(uses_saved("default @saved"));
    EXPECT_TRUE(uses_saved("default @x"));
    EXPECT_TRUE(uses_saved("default a*\ndefault @saved"));
    EXPECT_FALSE(uses_saved("default a*"));
    EXPECT_FALSE(uses_saved("default @saved\ndefault a*"));
}

// ---------------------------------------------------------------- glob

TEST(Glob, Patterns)
{
    // A pattern has to match the whole string. Inside brackets a ']' in first place is a member,
    // '-' at either end stands for itself, and both '!' and '^' negate; a backwards range such as
    // z-a matches nothing. A '[' without its ']' is an ordinary character. The rows with nine 'a's
    // between stars also demand that the matcher finish in reasonable time, since trying every
    // split of 90 characters would not.
    struct tc {
        std::string pattern, s;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"debian", "debian", true},
        {"debian", "debian2", false},
        {"debian", "Debian", false},
        {"*", "", true},
        {"*", "anything", true},
        {"**", "x", true},
        {"debian-*", "debian-6.1.0-18", true},
        {"debian-*", "debian-", true},
        {"debian-*", "debian", false},
        {"debian-*", "arch", false},
        {"*-amd64", "debian-6.1.0-18-amd64", true},
        {"*-amd64", "debian-6.1.0-18-amd64.old", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "aXbY", false},
        {"a*b*c", "abcbc", true},
        {"*a*a*a*a*a*a*a*a*b", rep('a', 90), false},
        {"*a*a*a*a*a*a*a*a*a", rep('a', 90), true},
        {"?", "a", true},
        {"?", "", false},
        {"??", "a", false},
        {"*?", "", false},
        {"*?", "a", true},
        {"linux-6.?", "linux-6.1", true},
        {"linux-6.?", "linux-6.10", false},
        {"[abc]x", "bx", true},
        {"[abc]x", "dx", false},
        {"[a-c]", "b", true},
        {"[a-c]", "d", false},
        {"[a-c0-9]", "7", true},
        {"[!a-c]", "d", true},
        {"[!a-c]", "b", false},
        {"[^a-c]", "d", true},
        {"[^a-c]", "b", false},
        {"[]]", "]", true},
        {"[]a]", "a", true},
        {"[!]]", "]", false},
        {"[!]]", "a", true},
        {"[a-]", "-", true},
        {"[-a]", "-", true},
        {"[z-a]", "m", false},
        {"[", "[", true}, // no ']': an ordinary '['
        {"[a", "[a", true},
        {"[a", "a", false},
        {"[!", "[!", true},
        {"x[]", "x[]", true},
        {"linux-[0-9]*", "linux-6.1", true},
        {"linux-[0-9]*", "linux-lts", false},
        {"*[0-9]", "linux-6.10", true},
        {"*[!0-9]", "linux-6.10", false},
        {"*.conf", "a.conf.conf", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(entry_glob_match(c.pattern.c_str(), c.s.c_str()), c.match)
            << c.pattern << " / " << c.s;
}

// ---------------------------------------------------------------- default entry

namespace {

// order[k] is the index in list of the entry at menu place k. entries_default and entries_find
// answer with k.
struct menu {
    std::vector<boot_entry> list;
    std::vector<int> order;
};

// ids in menu order "debian-18 debian-9 fedora arch", stored out of order.
menu sample_menu()
{
    menu m;
    m.list = make_list({{"arch", "", "", ""},
                        {"fedora", "", "", ""},
                        {"debian-9", "", "", ""},
                        {"debian-18", "", "", ""}});
    // Reversed against storage, so a function that returned the index and not the place would be
    // caught: arch is list[0] but stands at place 3.
    m.order = {3, 2, 1, 0};
    return m;
}

// Returns the menu place chosen for a configuration text and a saved label. The label is passed
// with its length and has no terminator of its own.
int choose(const menu &m, const std::string &conf_text, const std::string &saved)
{
    loader_conf c = conf(conf_text);
    std::unique_ptr<char[]> copy(new char[saved.size() + 1]);
    memcpy(copy.get(), saved.data(), saved.size());
    return entries_default(m.list.data(), m.order.data(), static_cast<int>(m.order.size()), &c,
                           copy.get(), static_cast<uint32_t>(saved.size()));
}

} // namespace

TEST(EntriesDefault, Choice)
{
    const menu m = sample_menu();
    struct tc {
        const char *conf_text, *saved;
        // Places are debian-18 = 0, debian-9 = 1, fedora = 2, arch = 3. "*r*" gives 2, as fedora
        // comes before arch. With no match the answer is 0, the first entry, for patterns and
        // saved labels alike. A pattern is also tried against the id with ".conf" added:
        // "debian-9.c*" matches "debian-9.conf" and gives 1, while "fedora.con" matches neither
        // form.
        int expect;
    } cases[] = {
        {"default fedora\n", "", 2},
        {"default debian-*\n", "", 0}, // the first in menu order
        {"default *r*\n", "", 2},
        {"default *-9\n", "arch", 1}, // a pattern: the saved label does not count
        {"default nothing*\n", "arch", 0},
        {"default @saved\n", "arch", 3},
        {"default @saved\n", "debian-9", 1},
        {"", "fedora", 2}, // no default line: the saved label
        {"timeout 3\n", "debian-9", 1},
        {"default @saved\n", "gone", 0},    // saved entry no longer there
        {"default @saved\n", "debian-", 0}, // exact, not a prefix
        {"default @saved\n", "debian-99", 0},
        {"default @saved\n", "debian-*", 0}, // not a pattern
        {"default @saved\n", "", 0},
        {"", "", 0},
        {"default @other\n", "fedora", 2},
        {"default fedora.conf\n", "", 2}, // the id as systemd's tools write it
        {"default debian-9.c*\n", "", 1},
        {"default fedora.con\n", "", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(choose(m, c.conf_text, c.saved), c.expect)
            << "conf \"" << c.conf_text << "\" saved \"" << c.saved << '"';
}

TEST(EntriesDefault, SavedLengthBoundsTheName)
{
    const menu m = sample_menu();
    loader_conf c = conf("default @saved\n");
    const char saved[] = "archXYZ";
    // With 4 bytes the label is "arch", at place 3. With 5 it is "archX", which no entry has, and
    // the choice falls back to 0.
    EXPECT_EQ(entries_default(m.list.data(), m.order.data(), 4, &c, saved, 4), 3);
    EXPECT_EQ(entries_default(m.list.data(), m.order.data(), 4, &c, saved, 5), 0);
}

// With a count of 0 there is no first entry to fall back to, so the result is -1, even for
// "default *". Callers have to check for it before using the result as an index.
TEST(EntriesDefault, NoEntries)
{
    const menu m = sample_menu();
    for (const char *text : {"", "default @saved\n", "default *\n"}) {
        loader_conf c = conf(text);
        EXPECT_EQ(entries_default(m.list.data(), m.order.data(), 0, &c, "arch", 4), -1) << text;
    }
}

// Unlike entries_default, this lookup has no fallback: a name that is not there gives -1, and so
// does an empty one.
TEST(EntriesFind, ExactId)
{
    const menu m = sample_menu();
    auto find = [&](const std::string &name) {
        std::unique_ptr<char[]> copy(new char[name.size() + 1]);
        memcpy(copy.get(), name.data(), name.size());
        return entries_find(m.list.data(), m.order.data(), 4, copy.get(),
                            static_cast<uint32_t>(name.size()));
    };
    EXPECT_EQ(find("debian-18"), 0);
    EXPECT_EQ(find("arch"), 3);
    EXPECT_EQ(find("fedora"), 2);
    EXPECT_EQ(find("fedor"), -1);
    EXPECT_EQ(find("fedoraa"), -1);
    // Seven bytes, the last one zero. The length counts, so this is not "fedora"; a comparison
    // that stopped at the zero would wrongly find it.
    EXPECT_EQ(find(std::string("fedora\0", 7)), -1);
    EXPECT_EQ(find(""), -1);
    // A name this long cannot be an id, as an id leaves room for its terminator. The lookup must
    // refuse it without comparing past the end of the id field.
    EXPECT_EQ(find(rep('a', ENTRY_ID_SIZE)), -1);
    EXPECT_EQ(find(rep('a', 4000)), -1);
    EXPECT_EQ(entries_find(m.list.data(), m.order.data(), 0, "arch", 4), -1);
}

TEST(EntriesFind, LongestId)
{
    // The longest id an entry can hold: with its terminator it fills the field to the last byte,
    // so a limit that is off by one would miss it.
    const std::string id = rep('z', ENTRY_ID_SIZE - 1);
    menu m;
    m.list = make_list({{"a", "", "", ""}, {id.c_str(), "", "", ""}});
    m.order = {0, 1};
    EXPECT_EQ(
        entries_find(m.list.data(), m.order.data(), 2, id.data(), static_cast<uint32_t>(id.size())),
        1);
}

// ---------------------------------------------------------------- boot once

TEST(EntryFile, WhichNamesAreEntries)
{
    struct file_case {
        const char *name;
        bool is_dir;
        // The length of the name without ".conf", so 11 - 5 = 6 for "debian.conf", or -1 when the
        // file is no entry. Names starting with a dot, directories and names with nothing before
        // the suffix are passed over, and the suffix must be in lower case.
        int32_t id_len;
    };
    const file_case cases[] = {
        {"debian.conf", false, 6},   {"a.conf", false, 1},      {".conf", false, -1},
        {".hidden.conf", false, -1}, {"debian.conf", true, -1}, {"debian.cfg", false, -1},
        {"debian.conf~", false, -1}, {"x.CONF", false, -1},
    };
    for (const file_case &c : cases)
        EXPECT_EQ(entry_file_id(c.name, static_cast<uint32_t>(strlen(c.name)), c.is_dir), c.id_len)
            << c.name << (c.is_dir ? " (directory)" : "");
}

TEST(BootOnce, Split)
{
    struct tc {
        std::string cmd, id, rest;
    } cases[] = {
        {"debian", "debian", ""},
        {"debian quiet splash", "debian", "quiet splash"},
        {"  debian \t quiet   splash \t ", "debian", "quiet   splash"},
        {"debian\t", "debian", ""},
        {"\tdebian\tsingle", "debian", "single"},
        {"", "", ""},
        {"   \t ", "", ""},
        {"debian x", "debian", "x"},
    };
    for (const auto &c : cases) {
        std::unique_ptr<char[]> copy(new char[c.cmd.size() + 1]);
        memcpy(copy.get(), c.cmd.data(), c.cmd.size());
        // 99 is beyond the end of each command in the table, so an offset or length that is not
        // written fails the range checks below.
        uint32_t id_start = 99, id_len = 99, rest = 99, rest_len = 99;
        boot_once_split(copy.get(), static_cast<uint32_t>(c.cmd.size()), &id_start, &id_len, &rest,
                        &rest_len);
        // These are ASSERTs because substr throws when the start lies past the end. The rule holds
        // for empty parts too: their offsets must still lie within the command.
        ASSERT_LE(id_start + id_len, c.cmd.size()) << c.cmd;
        ASSERT_LE(rest + rest_len, c.cmd.size()) << c.cmd;
        EXPECT_EQ(c.cmd.substr(id_start, id_len), c.id) << c.cmd;
        EXPECT_EQ(c.cmd.substr(rest, rest_len), c.rest) << c.cmd;
    }
}

TEST(BootOnce, LengthBoundsTheCommand)
{
    const char cmd[] = "debian quiet splash";
    uint32_t id_start, id_len, rest, rest_len;
    // 9 bytes are "debian qu", so the remainder ends in the middle of "quiet".
    boot_once_split(cmd, 9, &id_start, &id_len, &rest, &rest_len);
    EXPECT_EQ(std::string(cmd + id_start, id_len), "debian");
    EXPECT_EQ(std::string(cmd + rest, rest_len), "qu");
}

// ---------------------------------------------------------------- robustness

namespace {

// Starting material for the prefix and mutation tests. It has repeated initrd and options lines
// and both kinds of line end, so that cutting or changing it reaches the joining and counting
// code.
const std::string sample_entry = "# generated\n"
                                 "title Debian GNU/Linux 12 (bookworm)\n"
                                 "version 6.1.0-18-amd64\n"
                                 "machine-id 0123456789abcdef0123456789abcdef\n"
                                 "sort-key debian\n"
                                 "linux /vmlinuz-6.1.0-18-amd64\n"
                                 "initrd /intel-ucode.img\n"
                                 "initrd /initrd.img-6.1.0-18-amd64\n"
                                 "options root=UUID=0b1f ro\r\n"
                                 "options\tquiet splash\n"
                                 "architecture x64\n";

const std::string sample_chainload = "title Other system\n"
                                     "sort-key z-other\n"
                                     "chainload hd1 2\n";

// The settings override each other on the way down: cut before "default @saved" it leaves a
// pattern, in full it leaves saved with an empty pattern, and the timeout goes from 10 to -1.
const std::string sample_conf = "# loader settings\n"
                                "default debian-[0-9]*\n"
                                "timeout 10\r\n"
                                "default @saved\n"
                                "timeout menu-force\n"
                                "editor no\n";

// Searches within the field only. strlen would run on into the next field if the terminator were
// missing.
bool terminated(const char *field, size_t size) { return memchr(field, 0, size) != nullptr; }

// Parses text and checks what must hold for arbitrary input. The terminators are checked before
// the early return, so they are required of refused entries as well. A failing ASSERT leaves this
// function but not the test that called it, which is why the callers ask HasFatalFailure.
void check_entry(const std::string &text, const std::string &id)
{
    parsed p = parse(text, id);
    const boot_entry &e = *p.e;
    // Takes ENTRY_SHOWN and ENTRY_BAD_CHAINLOAD as the two ends of the range of reasons; a reason
    // added outside them would need this check changed.
    ASSERT_TRUE(p.why >= ENTRY_SHOWN && p.why <= ENTRY_BAD_CHAINLOAD) << p.why;
    ASSERT_EQ(p.shown, p.why == ENTRY_SHOWN);
    ASSERT_TRUE(terminated(e.id, sizeof e.id));
    ASSERT_TRUE(terminated(e.title, sizeof e.title));
    ASSERT_TRUE(terminated(e.version, sizeof e.version));
    ASSERT_TRUE(terminated(e.machine_id, sizeof e.machine_id));
    ASSERT_TRUE(terminated(e.sort_key, sizeof e.sort_key));
    ASSERT_TRUE(terminated(e.architecture, sizeof e.architecture));
    ASSERT_TRUE(terminated(e.linux_path, sizeof e.linux_path));
    ASSERT_TRUE(terminated(e.options, sizeof e.options));
    ASSERT_TRUE(terminated(e.chainload, sizeof e.chainload));
    if (!p.shown)
        return;
    // A kernel or a hand-over target, never both.
    int part;
    if (e.chainload[0]) {
        ASSERT_EQ(e.linux_path[0], 0);
        // An entry that is shown must have a target that can be used, so the menu does not offer a
        // hand-over that is bound to be refused when chosen.
        ASSERT_GE(entry_chainload_target(e.chainload, &part), 0) << e.chainload;
    } else {
        ASSERT_NE(e.linux_path[0], 0);
    }
    ASSERT_GE(e.initrd_count, 0);
    ASSERT_LE(e.initrd_count, ENTRY_INITRDS);
    for (int i = 0; i < e.initrd_count; ++i)
        ASSERT_TRUE(terminated(e.initrd[i], sizeof e.initrd[i]));
    // Sorting and choosing over what was parsed.
    boot_entry list[2];
    memcpy(&list[0], &e, sizeof e);
    memcpy(&list[1], &e, sizeof e);
    // Starts with the two identical entries swapped. A sort that broke ties by index would put 0
    // first; keeping 1 first shows that it leaves equal entries as it found them.
    int order[2] = {1, 0};
    entries_sort(list, order, 2);
    ASSERT_EQ(order[0], 1); // equal entries keep their order
    ASSERT_EQ(entry_version_cmp(e.version, e.version), 0);
    ASSERT_EQ(entry_version_cmp(e.id, e.id), 0);
    // An id used as a default pattern picks its own entry unless it contains pattern characters.
    // "a[b]" as a pattern matches "ab" and not itself, hence the exception.
    ASSERT_TRUE(entry_glob_match(e.id, e.id) || strpbrk(e.id, "*?[") != nullptr);
}

// Whatever the text, the timeout is -1 or within 0 to 3600, and saved is not set together with a
// pattern, so entries_default does not have to weigh one against the other.
void check_conf(const std::string &text)
{
    loader_conf c = conf(text);
    ASSERT_TRUE(terminated(c.default_pattern, sizeof c.default_pattern));
    ASSERT_TRUE(c.timeout == -1 || (c.timeout >= 0 && c.timeout <= 3600)) << c.timeout;
    ASSERT_FALSE(c.default_saved && c.default_pattern[0]);
}

// Applies one to eight random changes to a copy of s and returns it. All randomness comes from
// rng, whose state moves on, so the result depends on the calls made before.
std::string mutate(std::string s, std::mt19937 &rng)
{
    // Characters the parsers treat specially, such as line ends, blanks, comment, pattern and
    // version signs, with a few ordinary and non-ASCII bytes. Random bytes alone would seldom hit
    // these.
    static const char alphabet[] = "\n\r \t#@*?[]!^-~.:_aZ09\x01\x7f\x80\xff";
    auto pick = [&](size_t n) {
        // Gives a number from 0 to n - 1. The test for 0 is needed because n - 1 would wrap round
        // to the largest size_t and yield an index far outside the string.
        return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0;
    };
    auto byte = [&]() {
        // One byte in four is taken from the full range and may be zero. The - 1 keeps the array's
        // own terminator out of the other choices.
        return pick(4) == 0 ? static_cast<char>(pick(256)) : alphabet[pick(sizeof alphabet - 1)];
    };
    const size_t ops = 1 + pick(8);
    for (size_t k = 0; k < ops; ++k) {
        switch (pick(6)) {
        case 0:
            // pick(0) is 0, so without this check an empty string would have the place of its
            // terminator overwritten.
            if (!s.empty())
                s[pick(s.size())] = byte();
            break;
        // size() + 1 places, so that a byte can also be added at the very end.
        case 1: s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), byte()); break;
        case 2:
            if (!s.empty())
                s.erase(pick(s.size()), 1 + pick(8));
            break;
        case 3: { // grow a value past its field
            size_t at = pick(s.size() + 1);
            s.insert(at, std::string(1 + pick(1100), byte()));
            break;
        }
        case 4: { // repeat a piece (more initrd or options lines)
            size_t from = pick(s.size() + 1);
            // from may equal the size, which gives an empty piece; substr and erase both stop at
            // the end of the string, so the lengths need no check.
            std::string piece = s.substr(from, 1 + pick(64));
            // Up to 11 copies, each put in at a new random place, so they may also land inside one
            // another.
            for (size_t r = pick(12); r > 0; --r)
                s.insert(pick(s.size() + 1), piece);
            break;
        }
        // Only shortens or leaves the string as it is, since the new size is at most the old one.
        // This gives files cut off in the middle of a line.
        default: s.resize(pick(s.size() + 1)); break;
        }
    }
    return s;
}

} // namespace

TEST(Robustness, EveryPrefix)
{
    for (size_t n = 0; n <= sample_entry.size(); ++n) {
        // The id grows with the text and starts again at 0 after ENTRY_ID_SIZE + 7 characters.
        // Being cut from the entry it contains blanks and newlines, which an id has to bear.
        check_entry(sample_entry.substr(0, n), sample_entry.substr(0, n % (ENTRY_ID_SIZE + 8)));
        // A fatal failure inside check_entry has only ended that function. Stopping here names the
        // prefix that caused it.
        if (HasFatalFailure())
            FAIL() << "prefix " << n;
    }
    for (size_t n = 0; n <= sample_conf.size(); ++n) {
        check_conf(sample_conf.substr(0, n));
        if (HasFatalFailure())
            FAIL() << "prefix " << n;
    }
}

TEST(Robustness, RandomMutations)
{
    // A fixed seed, so that a failure can be repeated. The generator's numbers are laid down by
    // the C++ standard but the way uniform_int_distribution uses them is not, so another standard
    // library may produce other mutations.
    std::mt19937 rng(20240601);
    for (int i = 0; i < 4000; ++i) {
        const std::string text = mutate(sample_entry, rng);
        // The cut leaves room for ids a few characters longer than an entry can hold, so the
        // refusal of long ids is reached too.
        const std::string id = mutate("debian-6.1.0-18", rng).substr(0, ENTRY_ID_SIZE + 4);
        check_entry(text, id);
        check_entry(mutate(sample_chainload, rng), id);
        check_conf(mutate(sample_conf, rng));
        if (HasFatalFailure())
            FAIL() << "mutation " << i;

        // Version order stays antisymmetric, and every string matches itself
        // written as a pattern (when it holds no pattern characters).
        std::string a = mutate("1.0~rc1-2^3.a", rng), b = mutate("1.0.1-2", rng);
        // Mutation may have put zero bytes inside. The functions below take C strings and stop at
        // the first one, so the std::string is cut there as well; otherwise the search for pattern
        // characters would look at bytes the matcher does not see.
        a = a.substr(0, strlen(a.c_str()));
        b = b.substr(0, strlen(b.c_str()));
        ASSERT_EQ(sign(entry_version_cmp(a.c_str(), b.c_str())),
                  -sign(entry_version_cmp(b.c_str(), a.c_str())))
            << a << " / " << b;
        ASSERT_EQ(entry_version_cmp(a.c_str(), a.c_str()), 0) << a;
        if (a.find_first_of("*?[") == std::string::npos) {
            ASSERT_TRUE(entry_glob_match(a.c_str(), a.c_str())) << a;
        }
        // Either answer is right here. The call is made for its course: an arbitrary pattern must
        // neither hang the matcher nor make it read outside the strings.
        entry_glob_match(b.c_str(), a.c_str());

        uint32_t id_start, id_len, rest, rest_len;
        // The mutated entry text serves as a command line, so the split also meets newlines, zero
        // bytes and long input.
        boot_once_split(text.data(), static_cast<uint32_t>(text.size()), &id_start, &id_len, &rest,
                        &rest_len);
        ASSERT_LE(id_start + id_len, text.size());
        ASSERT_LE(rest + rest_len, text.size());
        // The remainder starts at or after the end of the id, even when one of them is empty, so
        // the two parts cannot overlap.
        ASSERT_LE(id_start + id_len, rest);
    }
}

// ---------------------------------------------------------------- the loader's build

TEST(Freestanding, NeedsOnlyTheMemoryFunctions)
{
    ASSERT_TRUE(require_tool("nm"));
    std::string out;
    ASSERT_EQ(run_command("nm -u " + shell_quote(ENTRIES_OBJECT), &out), 0) << out;
    std::istringstream lines(out);
    std::string kind, name;
    // nm -u prints a type letter and a name for each undefined symbol, so reading words in pairs
    // follows its lines. A weak undefined symbol has another letter and fails the check for U.
    while (lines >> kind >> name) {
        EXPECT_EQ(kind, "U");
        EXPECT_TRUE(name == "memcpy" || name == "memset" || name == "memcmp" || name == "memmove")
            << "undefined symbol " << name;
    }
    ASSERT_EQ(run_command("objdump -f " + shell_quote(ENTRIES_OBJECT), &out), 0) << out;
    // Makes sure the object looked at is the 32-bit x86 build. An object for the 64-bit host would
    // say nothing about what the loader needs.
    EXPECT_NE(out.find("elf32-i386"), std::string::npos) << out;
}

// ------------------------------------------------------------ boot counting
// Entry file names with a boot counter: the id loses the counter, which is
// kept as written; names that only look like one keep their whole id.
TEST(BootCounter, Names)
{
    struct {
        const char *name, *id, *counter;
        // left is -1 when the name has no counter, which keeps it apart from 0, a counter that has
        // run out. done is 0 when the part after '-' is missing: "bad+2" gives 2 and 0, "bad+0-3"
        // gives 0 and 3. In "a+b+1" the last '+' starts the counter, so the id is "a+b".
        int left, done;
    } cases[] = {
        {"bad+2", "bad", "+2", 2, 0},
        {"bad+0-3", "bad", "+0-3", 0, 3},
        {"debian-6.1.0-18-amd64+3-1", "debian-6.1.0-18-amd64", "+3-1", 3, 1},
        {"a+b+1", "a+b", "+1", 1, 0},
        {"plain", "plain", "", -1, 0},
        {"debian-6.1.0-18", "debian-6.1.0-18", "", -1, 0},
        {"+2", "+2", "", -1, 0},           // nothing before the counter
        {"x+", "x+", "", -1, 0},           // no number
        {"x+1-", "x+1-", "", -1, 0},       // no number after '-'
        {"x-1", "x-1", "", -1, 0},         // no '+'
        {"x+12345", "x+12345", "", -1, 0}, // too many digits
        {"x+-1", "x+-1", "", -1, 0},
    };
    for (const auto &c : cases) {
        parsed p = parse("linux /vmlinuz\n", c.name);
        // An entry without tries left is still shown; the counter affects its place in the menu,
        // not whether it can be chosen.
        ASSERT_TRUE(p.shown) << c.name;
        EXPECT_STREQ(p.e->id, c.id) << c.name;
        EXPECT_STREQ(p.e->counter, c.counter) << c.name;
        EXPECT_EQ(p.e->tries_left, c.left) << c.name;
        // For names without a counter nothing is said about tries_done, so it should be read only
        // when tries_left is 0 or more.
        if (c.left >= 0) {
            EXPECT_EQ(p.e->tries_done, c.done) << c.name;
        }
    }
}

// Entries whose counter is at +0 go after every other entry, whatever
// their sort-key; entries with tries left stay where their keys put them.
TEST(BootCounter, NoTriesLeftSortLast)
{
    auto list = make_list({
        {"new", "debian", "m1", "6.1.0-20"},
        {"old", "debian", "m1", "6.1.0-18"},
        {"other", "", "", ""},
        {"older", "debian", "m1", "6.1.0-9"},
    });
    // The list was not made by the parser, so the text of the counter and the number have to be
    // set together by hand.
    strcpy(list[0].counter, "+0-2"); // tried out
    list[0].tries_left = 0;
    strcpy(list[1].counter, "+1");
    list[1].tries_left = 1;
    // With its version 6.1.0-20 "new" would be first. With no tries left it goes even below
    // "other", which has no sort-key and would otherwise be last. "old" has one try left and keeps
    // its place.
    EXPECT_EQ(sorted_ids(list, identity(list.size())), "old older other new");
    // The counter text still says "+0-2", so the order must follow the number in tries_left and
    // not the text.
    list[0].tries_left = 2; // tries left: first again
    EXPECT_EQ(sorted_ids(list, identity(list.size())), "new old older other");
}
