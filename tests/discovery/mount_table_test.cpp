// Mount-table scans on crafted tables naming real loop devices and mounts,
// and the sysfs lookup of real loop devices.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "installer/discovery/discovery.h"
#include "tests/discovery/helpers.h"
#include "tests/support/scratch.h"

namespace {

std::string scan(const std::string &table_path, dev_t device_number)
{
    return find_device_in_mount_table(table_path.c_str(), device_number).value_or("(none)");
}

bool write_text(const std::string &path, const std::string &text)
{
    return write_file(path, text.data(), text.size());
}

dev_t rdev_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_rdev : 0;
}

} // namespace

// Which mount types each kind accepts; a device node must carry the wanted
// number; the first accepted entry wins.
TEST(MountTable, TypesPerKindAndFirstAcceptedEntry)
{
    scratch_fs wanted;
    scratch_fs other;
    ASSERT_TRUE(wanted.create_image(1 << 20) && wanted.attach()) << wanted.last_output();
    ASSERT_TRUE(other.create_image(1 << 20) && other.attach()) << other.last_output();
    const dev_t number = rdev_of(wanted.device());
    ASSERT_NE(number, 0u);
    const std::string table = wanted.work_dir() + "/mtab";
    const std::string link = wanted.work_dir() + "/by-label";
    ASSERT_EQ(symlink(wanted.device().c_str(), link.c_str()), 0);

    const struct {
        int kind;
        const char *type;
        bool accepted;
    } types[] = {
        {FS_EXT, "ext2", true},   {FS_EXT, "ext3", true},     {FS_EXT, "ext4", true},
        {FS_EXT, "vfat", true},   {FS_EXT, "fuseblk", true},  {FS_EXT, "ntfs", true},
        {FS_EXT, "ntfs3", true},  {FS_EXT, "EXT4", false},    {FS_EXT, "btrfs", false},
        {FS_EXT, "xfs", false},   {FS_FAT, "vfat", true},     {FS_FAT, "fuseblk", true},
        {FS_FAT, "ntfs", true},   {FS_FAT, "ntfs3", true},    {FS_FAT, "ext4", false},
        {FS_FAT, "msdos", false}, {FS_NTFS, "fuseblk", true}, {FS_NTFS, "ntfs", true},
        {FS_NTFS, "ntfs3", true}, {FS_NTFS, "vfat", false},   {FS_NTFS, "fuse", false},
        {FS_NONE, "ext4", false}, {FS_BTRFS, "ext4", false},
    };
    for (const auto &t : types) {
        SCOPED_TRACE(std::string(t.type) + " for kind " + std::to_string(t.kind));
        fs_kind = t.kind;
        ASSERT_TRUE(write_text(table, wanted.device() + " /mnt/x " + t.type + " rw 0 0\n"));
        EXPECT_EQ(scan(table, number), t.accepted ? wanted.device() : "(none)");
    }

    fs_kind = FS_EXT;
    const struct {
        const char *what;
        std::string text;
        std::string result;
    } tables[] = {
        {"another device's node is skipped",
         other.device() + " /a ext4 rw 0 0\n" + wanted.device() + " /b ext4 rw 0 0\n",
         wanted.device()},
        {"first of two accepted entries",
         link + " /a vfat rw 0 0\n" + wanted.device() + " /b ext4 rw 0 0\n", link},
        {"labels, pseudo and missing sources fail their stat",
         "LABEL=root / ext4 rw 0 0\nproc /proc ext4 rw 0 0\n/dev/missing-node /m ext4 rw 0 0\n",
         "(none)"},
        {"empty table", "", "(none)"},
    };
    for (const auto &t : tables) {
        SCOPED_TRACE(t.what);
        ASSERT_TRUE(write_text(table, t.text));
        EXPECT_EQ(scan(table, number), t.result);
    }
    EXPECT_EQ(scan(wanted.work_dir() + "/no-such-table", number), "(none)");
    fs_kind = FS_NONE;
}

// On btrfs an entry is chosen by its mount directory's device number, so an
// entry of another subvolume is skipped; the accepted entry starts the
// default-subvolume lookup once, while the name is still empty.
TEST(MountTable, BtrfsEntriesBySubvolume)
{
    if (!require_tool("mkfs.btrfs") || !require_tool("btrfs"))
        return;
    scratch_fs fs;
    ASSERT_TRUE(fs.make(256 << 20, "mkfs.btrfs -q -f"));
    const std::string top = fs.mount_point();
    const std::string sub = top + "/sub";
    std::string out;
    ASSERT_EQ(run_command("btrfs -q subvolume create " + shell_quote(sub) +
                              " && btrfs -q subvolume set-default " + shell_quote(sub),
                          &out),
              0)
        << out;
    struct stat st;
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    const std::string table = fs.work_dir() + "/mtab";
    ASSERT_TRUE(write_text(table, "/dev/top-entry " + top + " btrfs rw 0 0\n/dev/sub-entry " + sub +
                                      " btrfs rw 0 0\n/dev/ext-entry " + sub + " ext4 rw 0 0\n"));

    child_result c = run_in_child([&]() {
        fs_kind = FS_BTRFS;
        std::string first = scan(table, st.st_dev) + " [" + subvolume_name + "]";
        // A name already found is not looked up again.
        strcpy(subvolume_name, "kept");
        return first + " " + scan(table, st.st_dev) + " [" + subvolume_name + "]";
    });
    EXPECT_EQ(c.report, "/dev/sub-entry [sub] /dev/sub-entry [kept]");
    EXPECT_EQ(c.stderr_text, "");
}

// sysfs names the loop device; a number with no block device gives none.
TEST(Sysfs, KernelNameOfTheBlockDevice)
{
    scratch_fs fs;
    ASSERT_TRUE(fs.create_image(1 << 20) && fs.attach()) << fs.last_output();
    const dev_t number = rdev_of(fs.device());
    ASSERT_NE(number, 0u);
    EXPECT_EQ(find_device_in_sysfs(number), fs.device());
    // Major 0 is never a block device.
    EXPECT_EQ(find_device_in_sysfs(makedev(0, 4095)), std::nullopt);
}

// A nested kernel name ("!" for "/") becomes a path below the device
// directory, which must hold a node with the wanted number. The sysfs links
// are made in a private directory, the node is one for the test's own loop
// device.
TEST(Sysfs, NestedNamesAndNodeNumbers)
{
    scratch_fs fs;
    ASSERT_TRUE(fs.create_image(1 << 20) && fs.attach()) << fs.last_output();
    const dev_t number = rdev_of(fs.device());
    ASSERT_NE(number, 0u);
    const std::string block = fs.work_dir() + "/block";
    const std::string dev = fs.work_dir() + "/dev";
    ASSERT_EQ(mkdir(block.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dev + "/ctl").c_str(), 0755), 0);
    ASSERT_EQ(mknod((dev + "/ctl/d0").c_str(), S_IFBLK | 0600, number), 0);
    ASSERT_EQ(
        mknod((dev + "/other").c_str(), S_IFBLK | 0600, makedev(major(number), minor(number) + 1)),
        0);

    auto number_text = [](dev_t d) {
        return std::to_string(major(d)) + ":" + std::to_string(minor(d));
    };
    const struct {
        std::string link_target;
        std::string result;
    } rows[] = {
        {"../../devices/pci0000:00/host0/block/ctl!d0", dev + "/ctl/d0"},
        {"ctl!d0", dev + "/ctl/d0"},
        {"../../devices/virtual/block/other", "(none)"},
        {"../../devices/virtual/block/missing", "(none)"},
        {"", "(none)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.link_target);
        const std::string link = block + "/" + number_text(number);
        unlink(link.c_str());
        if (!r.link_target.empty()) {
            ASSERT_EQ(symlink(r.link_target.c_str(), link.c_str()), 0);
        }
        EXPECT_EQ(find_device_in_sysfs_under(block.c_str(), dev.c_str(), number).value_or("(none)"),
                  r.result);
    }
}
