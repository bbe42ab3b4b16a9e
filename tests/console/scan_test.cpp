// The menu's scan of an entries directory made by mkfs.ext4 (which lists a
// directory in hash order), read by the loader's own ext reader, and of an
// NTFS one with a symbolic link among the entry files.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/status/status.h"

#include "tests/console/standin.h"
#include "tests/support/image_disk.h"
#include "tests/support/reader_fixtures.h"
#include "tests/support/scratch.h"

extern "C" {
#include "images/loader/core/menu.h"
}

using reader_fixtures::put;
using reader_fixtures::text;

namespace {

std::string title_at(const menu &m, int pos) { return m.list[m.order[pos]].title; }

} // namespace

// 44 entries: every one is shown, newest kernel first, whatever the
// directory order; an entry file written with a byte-order mark keeps its
// first line; a file over 16 KiB is named for its size.
TEST(console_scan, every_entry_of_a_large_directory_in_menu_order)
{
    ASSERT_TRUE(reader_fixtures::require_tools({"mkfs.ext4"}));
    scratch_dir dir;
    const std::string root = dir.path() + "/root";
    for (int n = 10; n <= 53; ++n) {
        const std::string v = "6.1.0-" + std::to_string(n);
        put(root, "loader/entries/debian-" + v + ".conf",
            text("title Debian " + v + "\nversion " + v + "\nlinux /vmlinuz-" + v + "\n"));
    }
    put(root, "loader/entries/bom.conf",
        text("\xef\xbb\xbftitle From Notepad\r\nlinux /vmlinuz\r\n"));
    put(root, "loader/entries/big.conf",
        text("title Big\nlinux /vmlinuz\n" + std::string(16384, '#') + "\n"));
    put(root, "loader/loader.conf",
        text("\xef\xbb\xbf"
             "default debian-6.1.0-12\ntimeout 7\n"));
    const std::string image = dir.path() + "/ext4.img";
    ASSERT_EQ(run_command("truncate -s 16M " + shell_quote(image) + " && mkfs.ext4 -q -F -d " +
                          shell_quote(root) + " " + shell_quote(image)),
              0);

    mounted fs(image, fs_mount);
    ASSERT_EQ(fs.status, 0);
    pc().reset();
    static menu m;
    ASSERT_EQ(menu_scan(&fs.vol, 1, &m), 0) << pc().serial_out;
    ASSERT_EQ(m.count, 45) << pc().serial_out;
    for (int pos = 0; pos < 44; ++pos)
        EXPECT_EQ(title_at(m, pos), "Debian 6.1.0-" + std::to_string(53 - pos));
    EXPECT_EQ(title_at(m, 44), "From Notepad");
    EXPECT_EQ(m.conf.timeout, 7);
    EXPECT_STREQ(m.conf.default_pattern, "debian-6.1.0-12");
    EXPECT_NE(pc().serial_out.find("Cannot read /loader/entries/big.conf: larger than 16 KiB"),
              std::string::npos)
        << pc().serial_out;
    EXPECT_EQ(pc().serial_out.find("not shown"), std::string::npos) << pc().serial_out;
}

// An NTFS entries directory with a symbolic link among its entry files, as
// ntfs-3g writes one (a system file the index does not mark): the reader
// does not follow it, the scan names it once and shows the other entries,
// and quintaro-status's scan says the same.
TEST(console_scan, an_ntfs_symbolic_link_among_the_entries_is_named_once)
{
    ASSERT_TRUE(reader_fixtures::require_tools({"mkntfs", "ntfs-3g"}));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(8 << 20, "mkntfs -F -Q -q", "ntfs-3g")) << fs.last_output();
    const std::string entries = fs.mount_point() + "/loader/entries";
    put(fs.mount_point(), "loader/entries/a.conf", text("title A\nlinux /vmlinuz\n"));
    put(fs.mount_point(), "loader/entries/c.conf", text("title C\nlinux /vmlinuz\n"));
    ASSERT_EQ(symlink("a.conf", (entries + "/b.conf").c_str()), 0);
    ASSERT_TRUE(fs.unmount()) << fs.last_output();
    fs.detach();

    mounted vol(fs.image(), ntfs_mount);
    ASSERT_EQ(vol.status, 0);
    pc().reset();
    static menu m;
    ASSERT_EQ(menu_scan(&vol.vol, 1, &m), 0) << pc().serial_out;
    ASSERT_EQ(m.count, 2) << pc().serial_out;
    EXPECT_EQ(title_at(m, 0), "C");
    EXPECT_EQ(title_at(m, 1), "A");
    const std::string message =
        "Cannot read /loader/entries/b.conf: file-system feature not supported";
    const size_t at = pc().serial_out.find(message);
    EXPECT_NE(at, std::string::npos) << pc().serial_out;
    EXPECT_EQ(pc().serial_out.find("Cannot", at + 1), std::string::npos) << pc().serial_out;

    scoped_fd fd(open(fs.image().c_str(), O_RDONLY));
    ASSERT_GE(fd.get(), 0);
    entries_facts facts;
    scan_entries(fd.get(), "", adv_facts{}, &facts);
    ASSERT_EQ(facts.shown.size(), 2u);
    EXPECT_EQ(facts.shown[0].id, "c");
    EXPECT_EQ(facts.notes, std::vector<std::string>{message});
}
