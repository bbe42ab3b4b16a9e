// The mount-information reader on crafted text, and its lookup on real paths.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/discovery/discovery.h"
#include "tests/support/scratch.h"

namespace {

// The stream reads the string's own bytes rather than a copy, and the caller closes it. A null
// return means fmemopen failed, which the callers report or assert on.
FILE *open_text(const std::string &text)
{
    // fmemopen does not accept a zero size.
    static const char empty[1] = {0};
    // Empty text is stood in for by a stream of one zero byte. No blank or newline ever ends that
    // token, so the parser still yields no entry. The casts only satisfy fmemopen's signature;
    // mode "r" does not write to the buffer.
    return text.empty() ? fmemopen(const_cast<char *>(empty), 1, "r")
                        : fmemopen(const_cast<char *>(text.data()), text.size(), "r");
}

// The tokens read until the reader fails: "len:token:ending" each, and the
// final failing result.
std::vector<std::string> read_tokens(const std::string &text)
{
    std::vector<std::string> out;
    FILE *f = open_text(text);
    if (!f)
        return {"fmemopen failed"};
    std::vector<char> buffer(MOUNTINFO_TOKEN_SIZE);
    // The loop ends at the first negative result and records it last, so each expected list closes
    // with -1 or -2, even when all earlier tokens were good.
    for (;;) {
        int ending = 0;
        int len = read_mountinfo_token(f, buffer.data(), &ending);
        if (len < 0) {
            out.push_back(std::to_string(len));
            break;
        }
        // Built from the returned length, so a wrong count shows up in the token text as well as
        // in the number before it.
        std::string token(buffer.data(), static_cast<size_t>(len));
        // Long tokens shrink to their first character and size, as in "a...(32767)", to keep
        // failures readable. The 12 bytes of "/mnt/my disk" stay whole.
        if (token.size() > 16)
            token = token.substr(0, 1) + "...(" + std::to_string(token.size()) + ")";
        const char *end_name = ending == ' ' ? "blank" : ending == '\t' ? "tab" : "newline";
        out.push_back(std::to_string(len) + ":" + token + ":" + end_name);
    }
    fclose(f);
    return out;
}

// Writes a device number as "major:minor", the form of the third mountinfo field, so it serves
// both to build input lines and to print parsed entries.
std::string dev_text(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

// One line per parsed entry with every stored field.
std::vector<std::string> parse_text(const std::string &text)
{
    FILE *f = open_text(text);
    if (!f)
        return {"fmemopen failed"};
    mountinfo_table list = parse_mountinfo_stream(f);
    // The stream is closed before any entry is read, so the table has to stand on its own once
    // parsing returns.
    fclose(f);
    std::vector<std::string> out;
    for (const mountinfo_entry &entry : list) {
        const mountinfo_entry *e = &entry;
        std::string mp = e->mount_point;
        if (mp.size() > 16)
            mp = mp.substr(0, 2) + "...(" + std::to_string(mp.size()) + ")";
        // The length and hidden flag are printed as stored, not recomputed, so the tables check
        // them too. A parent is shown by its mount id, or "-" when the pointer is null.
        out.push_back(std::to_string(e->mount_id) + " " + std::to_string(e->parent_id) + " " +
                      dev_text(e->dev) + " " + e->root + " [" + mp + "] " +
                      std::to_string(e->mount_point_len) + " hidden=" + std::to_string(e->hidden) +
                      " parent=" + (e->parent ? std::to_string(e->parent->mount_id) : "-") + " " +
                      e->fs_type + " " + e->source + " " + e->super_options);
    }
    return out;
}

// The id and mount point are pasted in verbatim, so callers can pass malformed ids and must write
// blanks as \040. The parent id is 1, which prints as "-" unless the text also holds a mount with
// id 1.
std::string line(const std::string &id, const std::string &mount_point,
                 const std::string &rest = "")
{
    return id + " 1 8:1 / " + mount_point + " rw" + rest + " - ext4 /dev/sda1 rw\n";
}

} // namespace

// An escape is a backslash and three octal digits: \040 is 4 * 8 = 32, a blank, and a blank or tab
// decoded this way does not end the token. Zero, values over 255 such as \400 (256), non-octal
// digits and cut-off escapes all give -1, as does input that stops before a blank, tab or newline.
// Two blanks in a row give an empty token, not an error.
TEST(MountinfoToken, Reader)
{
    // These two sit on either side of the length limit: 32767 bytes are returned, one more gives
    // -2, distinct from the -1 of malformed or ended input.
    const std::string long_ok(32767, 'a');
    const std::string too_long(32768, 'a');
    const struct {
        std::string text;
        std::vector<std::string> tokens;
    } rows[] = {
        {"ab cd\tef\n", {"2:ab:blank", "2:cd:tab", "2:ef:newline", "-1"}},
        {"a  b\n", {"1:a:blank", "0::blank", "1:b:newline", "-1"}},
        {"partial", {"-1"}},
        {"/mnt/my\\040disk ", {"12:/mnt/my disk:blank", "-1"}},
        {"\\011\\134\\377 ", {"3:\t\\\xff:blank", "-1"}},
        {"\\000 ", {"-1"}},
        {"\\400 ", {"-1"}},
        {"\\08x ", {"-1"}},
        {"\\x40 ", {"-1"}},
        {"\\04", {"-1"}},
        {long_ok + " ", {"32767:a...(32767):blank", "-1"}},
        {too_long + " ", {"-2"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text.size() > 40 ? std::to_string(r.text.size()) + " bytes" : r.text);
        EXPECT_EQ(read_tokens(r.text), r.tokens);
    }
}

// Lines up to the first malformed one are kept, with every field as read.
TEST(MountinfoParse, LinesAndFields)
{
    const std::string good1 =
        "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n";
    const std::string good2 =
        "22 21 254:17 /sub /mnt/my\\040disk rw master:3 - btrfs /dev/vdb1 rw\n";
    // The root mount point "/" is stored with length 0, not 1. Its parent, mount 1, is not in the
    // text, so the pointer stays null, while the second line finds its parent 21 in the first.
    const std::string e1 = "21 1 8:1 / [/] 0 hidden=0 parent=- ext4 /dev/sda1 rw,errors=remount-ro";
    const std::string e2 =
        "22 21 254:17 /sub [/mnt/my disk] 12 hidden=0 parent=21 btrfs /dev/vdb1 rw";
    // With the leading slash these are 32767 and 32768 bytes, the longest token accepted and the
    // first one refused.
    const std::string mp_ok = "/" + std::string(32766, 'm');
    const std::string mp_long = "/" + std::string(32767, 'm');
    // Where a good line follows the bad one, its absence from the result shows that parsing stops
    // there instead of skipping a line. Several ids would slip through a plain strtoull: it skips
    // a leading blank, accepts a plus sign, and wraps -18446744073709551615 round to 1. Likewise
    // 4294967296 is 2^32 and would become 0 if cut to 32 bits.
    const struct {
        const char *what;
        std::string text;
        std::vector<std::string> entries;
    } rows[] = {
        {"two good lines", good1 + good2, {e1, e2}},
        {"extra field after super options skipped",
         good1.substr(0, good1.size() - 1) + " junk more\n" + good2,
         {e1, e2}},
        {"last line without newline dropped", good1 + good2.substr(0, good2.size() - 1), {e1}},
        {"empty input", "", {}},
        {"bad escape ends the parse", good1 + line("30", "/a\\000b") + good2, {e1}},
        {"newline before the separator", good1 + "30 1 8:1 / /a rw\n" + good2, {e1}},
        {"newline before the last fields", good1 + "30 1 8:1 / /a rw - ext4\n" + good2, {e1}},
        {"newline after the source", good1 + "30 1 8:1 / /a rw - ext4 /dev/x\n" + good2, {e1}},
        {"mount id not a number", good1 + line("3x", "/a") + good2, {e1}},
        {"empty mount id", good1 + " 1 8:1 / /a rw - ext4 /dev/x rw\n", {e1}},
        {"signed mount id", good1 + line("-18446744073709551615", "/a") + good2, {e1}},
        {"parent id with a plus sign",
         good1 + "30 +1 8:1 / /a rw - ext4 /dev/x rw\n" + good2,
         {e1}},
        {"escaped blank before the parent id",
         good1 + "30 \\0401 8:1 / /a rw - ext4 /dev/x rw\n" + good2,
         {e1}},
        {"mount id over 32 bits", good1 + line("4294967296", "/a") + good2, {e1}},
        {"largest 32-bit mount id",
         line("4294967295", "/a"),
         {"4294967295 1 8:1 / [/a] 2 hidden=0 parent=- ext4 /dev/sda1 rw"}},
        {"device number without minor", good1 + "30 1 8 / /a rw - ext4 /dev/x rw\n", {e1}},
        {"root not absolute", good1 + "30 1 8:1 x /a rw - ext4 /dev/x rw\n", {e1}},
        {"mount point not absolute", good1 + "30 1 8:1 / a rw - ext4 /dev/x rw\n", {e1}},
        {"blank line", good1 + "\n" + good2, {e1}},
        {"32767-byte mount point",
         line("30", mp_ok),
         {"30 1 8:1 / [/m...(32767)] 32767 hidden=0 parent=- ext4 /dev/sda1 rw"}},
        {"32768-byte mount point", good1 + line("30", mp_long) + good2, {e1}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(parse_text(r.text), r.entries);
    }
}

// A mount whose child sits on the same mount point is hidden, wherever the
// two lines stand; a mount that is its own parent is hidden too.
TEST(MountinfoParse, CoveredMounts)
{
    // Mount 40 comes before its parent 41, so parents can be linked only after later lines are
    // read. Mount 42 is also a child of 41 but sits deeper, so it hides nothing. Parent 99 does
    // not exist, which leaves 44 visible with a null parent.
    const std::string text = "40 41 8:2 / /stack rw - ext4 /dev/upper rw\n"
                             "41 1 8:1 / /stack rw - ext4 /dev/lower rw\n"
                             "42 41 8:3 / /stack/deeper rw - ext4 /dev/deeper rw\n"
                             "43 43 8:4 / /self rw - ext4 /dev/self rw\n"
                             "44 99 8:5 / /orphan rw - ext4 /dev/orphan rw\n";
    EXPECT_EQ(parse_text(text),
              (std::vector<std::string>{
                  "40 41 8:2 / [/stack] 6 hidden=0 parent=41 ext4 /dev/upper rw",
                  "41 1 8:1 / [/stack] 6 hidden=1 parent=- ext4 /dev/lower rw",
                  "42 41 8:3 / [/stack/deeper] 13 hidden=0 parent=41 ext4 /dev/deeper rw",
                  "43 43 8:4 / [/self] 5 hidden=1 parent=43 ext4 /dev/self rw",
                  "44 99 8:5 / [/orphan] 7 hidden=0 parent=- ext4 /dev/orphan rw",
              }));
}

// The longest visible mount point on the path's own device that contains the
// resolved path wins; real directories give the paths and device number.
TEST(MountinfoLookup, LongestVisibleMountOnTheDevice)
{
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    // The lookup compares resolved paths, so the crafted mount points must start from the resolved
    // directory too; otherwise a symbolic link above the scratch directory would make them all
    // miss.
    char *resolved = realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string t = resolved;
    free(resolved);
    // mkdir makes one level at a time, so each parent stands before its child in the list.
    for (const char *sub :
         {"/boot", "/boot/x", "/bootx", "/other", "/other/x", "/my disk", "/my disk/y", "/stack"})
        ASSERT_EQ(mkdir((t + sub).c_str(), 0755), 0) << sub;
    ASSERT_EQ(symlink((t + "/boot/x").c_str(), (t + "/link").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(t.c_str(), &st), 0);
    const std::string d = dev_text(st.st_dev);
    // A different major number guarantees that this never equals the directory's real device.
    const std::string other = dev_text(makedev(major(st.st_dev) + 1, minor(st.st_dev)));

    // The source carries the entry's id, so "/dev/e4" in a result tells which line was chosen.
    auto entry = [](const std::string &id, const std::string &parent, const std::string &dev,
                    const std::string &mount_point) {
        return id + " " + parent + " " + dev + " / " + mount_point + " rw - ext4 /dev/e" + id +
               " rw\n";
    };
    std::string escaped = t + "/my\\040disk";
    // Entry 3 has the best path for "/other" but the wrong device, so lookups there fall back to
    // entry 1. Entry 20 is the child of 21 on the same mount point, so 21 is hidden and 20 must
    // win although both are equally long.
    const std::string text = entry("1", "0", d, "/") + entry("2", "1", d, t + "/boot") +
                             entry("3", "1", other, t + "/other") + entry("4", "1", d, escaped) +
                             entry("20", "21", d, t + "/stack") + entry("21", "1", d, t + "/stack");
    FILE *f = open_text(text);
    ASSERT_NE(f, nullptr);
    mountinfo_table list = parse_mountinfo_stream(f);
    fclose(f);

    // "/bootx" begins with the letters of "/boot" but is not below it, so a match must end at a
    // path component. The link and the ".." path are judged by where they lead, and a path that
    // does not exist has no entry.
    const struct {
        std::string path;
        std::string source;
    } rows[] = {
        {t + "/boot", "/dev/e2"},    {t + "/boot/x", "/dev/e2"},        {t + "/bootx", "/dev/e1"},
        {t + "/other/x", "/dev/e1"}, {t + "/my disk/y", "/dev/e4"},     {t + "/stack", "/dev/e20"},
        {t + "/link", "/dev/e2"},    {t + "/boot/../bootx", "/dev/e1"}, {t + "/missing", "(none)"},
    };
    for (const auto &r : rows) {
        const mountinfo_entry *e = find_mountinfo_entry_in(list, r.path.c_str());
        EXPECT_EQ(e ? e->source : "(none)", r.source) << r.path;
    }

    // With no entry on the path's device there is no answer.
    f = open_text(entry("1", "0", other, "/"));
    ASSERT_NE(f, nullptr);
    list = parse_mountinfo_stream(f);
    fclose(f);
    EXPECT_EQ(find_mountinfo_entry_in(list, (t + "/boot").c_str()), nullptr);
}
