// Where the loader finds the files an entry names (entry_file_open): from
// the file system's root, and below /boot for entries in /boot/loader/entries
// whose paths were written relative to /boot. On an ext4 image made by
// mkfs.ext4 -d and read by the loader's own reader.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/reader_fixtures.h"
#include "tests/support/scratch.h"

extern "C" {
#include "images/entries/entry_file.h"
}

namespace {

using reader_fixtures::put;
using reader_fixtures::text;

class EntryFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(reader_fixtures::require_tools({"mkfs.ext4"}));
        const std::string root = dir.path() + "/root";
        put(root, "boot/0123abcd/6.1.0-18-amd64/linux", text("kernel-install's kernel"));
        put(root, "boot/vmlinuz-6.1.0-18-amd64", text("kernel relative to /boot"));
        put(root, "boot/initrd.img", text("initrd relative to /boot"));
        put(root, "vmlinuz", text("kernel at the root"));
        put(root, "boot/vmlinuz", text("kernel below /boot"));
        put(root, "boot/sub/file", text("a directory below /boot"));
        put(root, "plain", text("a file where a directory is wanted"));
        image = dir.path() + "/ext4.img";
        ASSERT_EQ(run_command("truncate -s 16M " + shell_quote(image) + " && mkfs.ext4 -q -F -d " +
                              shell_quote(root) + " " + shell_quote(image)),
                  0);
        fs = std::make_unique<mounted>(image, ext_mount);
        ASSERT_EQ(fs->status, FS_OK);
    }

    // The result code, the path it names and, when opened, the file's text.
    std::string open(const char *root, const char *path, int *code)
    {
        char full[ENTRY_FULL_PATH_SIZE];
        fs_file f;
        *code = entry_file_open(&fs->vol, root, path, full, &f);
        std::string out = full;
        if (*code == 0) {
            std::string data(static_cast<size_t>(f.size), '\0');
            EXPECT_EQ(fs_read_all(&fs->vol, &f, data.data(), static_cast<uint32_t>(data.size())),
                      static_cast<int32_t>(data.size()));
            out += " = " + data;
        }
        return out;
    }

    scratch_dir dir;
    std::string image;
    std::unique_ptr<mounted> fs;
};

TEST_F(EntryFiles, PathsFromTheRootWithTheBootFallback)
{
    struct {
        const char *root, *path;
        int code;
        const char *result;
    } cases[] = {
        // kernel-install with /boot a directory of /: from the root.
        {"/boot", "/boot/0123abcd/6.1.0-18-amd64/linux", 0,
         "/boot/0123abcd/6.1.0-18-amd64/linux = kernel-install's kernel"},
        // Written relative to /boot: found there.
        {"/boot", "/vmlinuz-6.1.0-18-amd64", 0,
         "/boot/vmlinuz-6.1.0-18-amd64 = kernel relative to /boot"},
        {"/boot", "initrd.img", 0, "/boot/initrd.img = initrd relative to /boot"},
        // Both exist: the root's wins.
        {"/boot", "/vmlinuz", 0, "/vmlinuz = kernel at the root"},
        // Entries at the root (a separate /boot partition): no fallback.
        {"", "/vmlinuz-6.1.0-18-amd64", FS_E_NOENT, "/vmlinuz-6.1.0-18-amd64"},
        {"", "boot/vmlinuz", 0, "/boot/vmlinuz = kernel below /boot"},
        // Nowhere: the path from the root is named.
        {"/boot", "/vmlinuz-missing", FS_E_NOENT, "/vmlinuz-missing"},
        // A file in the way of a directory at the root: still tried below /boot.
        {"/boot", "/plain/x", FS_E_NOTDIR, "/plain/x"},
        // Found but not a file: no fallback at the root; below /boot named.
        {"/boot", "/boot", FS_E_ISDIR, "/boot"},
        {"/boot", "/sub", FS_E_ISDIR, "/boot/sub"},
    };
    for (const auto &c : cases) {
        int code = 1;
        EXPECT_EQ(open(c.root, c.path, &code), c.result) << c.root << " " << c.path;
        EXPECT_EQ(code, c.code) << c.root << " " << c.path;
    }
}

TEST_F(EntryFiles, PathTooLongIsRefusedWithinTheBuffer)
{
    // The longest value an entry keeps, without a leading '/', still fits
    // with "/boot/" put in front; a longer one is refused, never overrun.
    std::string longest(ENTRY_PATH_SIZE - 1, 'a');
    int code = 1;
    std::string got = open("/boot", longest.c_str(), &code);
    EXPECT_EQ(code, FS_E_NOENT);
    EXPECT_EQ(got, "/" + longest);
    std::string longer(ENTRY_FULL_PATH_SIZE, 'b');
    got = open("/boot", longer.c_str(), &code);
    EXPECT_EQ(code, FS_E_NAMETOOLONG);
    EXPECT_EQ(got.size(), static_cast<size_t>(ENTRY_FULL_PATH_SIZE - 1));
}

} // namespace
