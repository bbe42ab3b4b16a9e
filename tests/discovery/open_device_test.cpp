// open_device and the device search on real loop devices and mounts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "tests/discovery/helpers.h"
#include "tests/support/scratch.h"

namespace {

const uint64_t EXT_SIZE = 32 << 20;
const char *const MKFS_EXT4 = "mkfs.ext4 -q -F";

std::string rdev_text(dev_t d) { return std::to_string(major(d)) + ":" + std::to_string(minor(d)); }

// The device number of a device node, as text.
std::string node_rdev(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "(no node)";
    return rdev_text(st.st_rdev);
}

// Calls open_device in a fresh process. The report holds the outcome, the
// kind, the name handed back, the opened descriptor's device number and the
// mount-information entry found for the directory.
child_result call_open_device(const std::string &directory, bool with_status,
                              const char *device_option = nullptr)
{
    return run_in_child([&]() {
        program_name = "quintaro";
        install_options.device = device_option;
        struct stat st;
        const char *name = nullptr;
        int fd = open_device(directory.c_str(), with_status ? &st : nullptr, &name);
        std::string report = fd >= 0 ? "ok" : "fail";
        report += " kind=" + std::to_string(fs_kind);
        report += " name=" + std::string(name ? name : "(none)");
        if (fd >= 0) {
            struct stat dev_st;
            report += " rdev=" + (fstat(fd, &dev_st) == 0 ? rdev_text(dev_st.st_rdev) : "?");
            int flags = fcntl(fd, F_GETFL);
            report += (flags & O_ACCMODE) == O_RDWR && (flags & O_SYNC) == O_SYNC ? " rw,sync"
                                                                                  : " wrong-mode";
            close(fd);
        }
        return report;
    });
}

// The mount-information entry for a path, looked up in a fresh process:
// "mount_point source" or "(none)".
std::string mountinfo_entry_for(const std::string &path)
{
    child_result r = run_in_child([&]() {
        const mountinfo_entry *e = find_mountinfo_entry(path.c_str());
        return e ? std::string(e->mount_point) + " " + e->source : std::string("(none)");
    });
    return r.report;
}

std::string ok_report(int kind, const std::string &device)
{
    return "ok kind=" + std::to_string(kind) + " name=" + device + " rdev=" + node_rdev(device) +
           " rw,sync";
}

bool make_dir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0; }

} // namespace

// The device behind an ext4 directory is found through the mount
// information, opened read-write and synchronous, and proved to be the
// directory's; also through a second mount point with a blank in its name and
// through a symbolic link.
TEST(OpenDevice, FindsExtDeviceThroughMountInformation)
{
    scratch_fs fs;
    ASSERT_TRUE(fs.make(EXT_SIZE, MKFS_EXT4));
    const std::string boot = fs.mount_point() + "/boot";
    ASSERT_TRUE(make_dir(boot));
    ASSERT_TRUE(make_dir(boot + "/loader"));
    const std::string blank_point = fs.work_dir() + "/my disk";
    ASSERT_TRUE(make_dir(blank_point));
    scoped_mount second(fs.device(), blank_point);
    ASSERT_TRUE(second.ok()) << second.output();
    const std::string link = fs.work_dir() + "/link";
    ASSERT_EQ(symlink(boot.c_str(), link.c_str()), 0);

    struct row {
        std::string directory;
        std::string mount_point;
    } rows[] = {
        {boot + "/loader", fs.mount_point()},
        {fs.mount_point(), fs.mount_point()},
        {blank_point + "/boot", blank_point},
        {link, fs.mount_point()},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.directory);
        EXPECT_EQ(mountinfo_entry_for(r.directory), r.mount_point + " " + fs.device());
        for (bool with_status : {true, false}) {
            child_result c = call_open_device(r.directory, with_status);
            EXPECT_EQ(c.report, ok_report(FS_EXT, fs.device()));
            EXPECT_EQ(c.stderr_text, is_device_line(r.directory, fs.device()));
        }
    }
}

// A file system mounted on top of another at the same mount point hides the
// lower one: the directory is on the upper device.
TEST(OpenDevice, StackedMountGivesUpperDevice)
{
    scratch_fs lower;
    scratch_fs upper;
    ASSERT_TRUE(lower.make(EXT_SIZE, MKFS_EXT4));
    ASSERT_TRUE(upper.create_image(EXT_SIZE) && upper.attach() && upper.format(MKFS_EXT4))
        << upper.last_output();
    scoped_mount on_top(upper.device(), lower.mount_point());
    ASSERT_TRUE(on_top.ok()) << on_top.output();

    EXPECT_EQ(mountinfo_entry_for(lower.mount_point()), lower.mount_point() + " " + upper.device());
    child_result c = call_open_device(lower.mount_point(), true);
    EXPECT_EQ(c.report, ok_report(FS_EXT, upper.device()));
    EXPECT_EQ(c.stderr_text, is_device_line(lower.mount_point(), upper.device()));
}

// When the node the file system was mounted from is gone, the mount
// information and the mount tables name nothing usable, and sysfs gives the
// kernel's name of the device under /dev.
TEST(OpenDevice, FallsBackToSysfsWhenTheMountSourceIsGone)
{
    scratch_fs fs;
    ASSERT_TRUE(fs.create_image(EXT_SIZE) && fs.attach() && fs.format(MKFS_EXT4))
        << fs.last_output();
    struct stat dev_st;
    ASSERT_EQ(stat(fs.device().c_str(), &dev_st), 0);
    const std::string node = fs.work_dir() + "/node";
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, dev_st.st_rdev), 0);
    const std::string dir = fs.work_dir() + "/mnt";
    ASSERT_TRUE(make_dir(dir));
    scoped_mount m(node, dir, "ext4");
    ASSERT_TRUE(m.ok()) << m.output();
    ASSERT_EQ(mountinfo_entry_for(dir), dir + " " + node);
    ASSERT_EQ(unlink(node.c_str()), 0);

    child_result c = call_open_device(dir, true);
    EXPECT_EQ(c.report, ok_report(FS_EXT, fs.device()));
    EXPECT_EQ(c.stderr_text, is_device_line(dir, fs.device()));
}

// Every way open_device refuses, with its exact messages, the kind it leaves
// and the name it hands back.
TEST(OpenDevice, RefusalsAndTheirMessages)
{
    scratch_fs fs;
    scratch_fs other;
    ASSERT_TRUE(fs.make(EXT_SIZE, MKFS_EXT4));
    ASSERT_TRUE(other.create_image(EXT_SIZE) && other.attach()) << other.last_output();
    const std::string dir = fs.mount_point();
    const std::string file = dir + "/file";
    ASSERT_TRUE(write_file(file, "x", 1));
    const std::string missing = dir + "/missing";
    const std::string tmp_dir = fs.work_dir() + "/tmp";
    ASSERT_TRUE(make_dir(tmp_dir));
    scoped_mount tmp("tmpfs", tmp_dir, "tmpfs");
    ASSERT_TRUE(tmp.ok()) << tmp.output();
    const std::string plain_file = fs.work_dir() + "/plain";
    ASSERT_TRUE(write_file(plain_file, "x", 1));

    struct row {
        std::string directory;
        bool with_status;
        const char *device_option;
        std::string report;
        std::string messages;
    } rows[] = {
        {tmp_dir, true, nullptr, "fail kind=0 name=(none)",
         "quintaro: not a fat, ntfs, ext2/3/4 or btrfs filesystem: " + tmp_dir + "\n"},
        {file, true, nullptr, "fail kind=0 name=(none)",
         "quintaro: Not a directory: " + file + "\n"},
        // The ADV-only call learns the kind first and refuses in the search.
        {file, false, nullptr, "fail kind=1 name=(none)",
         "quintaro: Not a directory: " + file + "\n"},
        {missing, true, nullptr, "fail kind=0 name=(none)",
         "quintaro: No such directory: " + missing + " (make it first: mkdir -p " + missing +
             ")\n"},
        {missing, false, nullptr, "fail kind=0 name=(none)",
         "quintaro: statfs " + missing + ": No such file or directory\n"},
        {dir, true, other.device().c_str(), "fail kind=1 name=" + other.device(),
         is_device_line(dir, other.device()) + "quintaro: path " + dir + " doesn't match device " +
             other.device() + "\n"},
        {dir, true, plain_file.c_str(), "fail kind=1 name=" + plain_file,
         is_device_line(dir, plain_file) + "quintaro: path " + dir + " doesn't match device " +
             plain_file + "\n"},
        {dir, true, missing.c_str(), "fail kind=1 name=" + missing,
         is_device_line(dir, missing) + "quintaro: cannot open device " + missing + "\n"},
        // --device naming the right device is still proved.
        {dir, true, fs.device().c_str(), ok_report(FS_EXT, fs.device()),
         is_device_line(dir, fs.device())},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.directory +
                     (r.device_option ? std::string(" --device ") + r.device_option : ""));
        child_result c = call_open_device(r.directory, r.with_status, r.device_option);
        EXPECT_EQ(c.exit_status, 0);
        EXPECT_EQ(c.report, r.report);
        EXPECT_EQ(c.stderr_text, r.messages);
    }
}

// NTFS through ntfs-3g is a FUSE mount, so FS_NTFS; on a loop device the
// device is found and proved, on a plain image file there is no block device
// and every source fails.
TEST(OpenDevice, NtfsThroughFuse)
{
    if (!require_tool("mkntfs") || !require_tool("ntfs-3g"))
        return;
    scratch_fs fs;
    ASSERT_TRUE(fs.create_image(16 << 20) && fs.attach() && fs.format("mkntfs -q -Q -F"))
        << fs.last_output();
    ASSERT_TRUE(fs.mount("ntfs-3g")) << fs.last_output();
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_TRUE(make_dir(dir));
    child_result c = call_open_device(dir, true);
    EXPECT_EQ(c.report, ok_report(FS_NTFS, fs.device()));
    EXPECT_EQ(c.stderr_text, is_device_line(dir, fs.device()));

    scratch_dir image_dir;
    const std::string image = image_dir.path() + "/ntfs.img";
    const std::string point = image_dir.path() + "/mnt";
    std::string out;
    ASSERT_EQ(run_command("(truncate -s 16M " + shell_quote(image) + " && mkntfs -q -Q -F " +
                              shell_quote(image) + " && mkdir " + shell_quote(point) + ")",
                          &out),
              0)
        << out;
    scoped_mount on_file(image, point, "ntfs-3g");
    ASSERT_TRUE(on_file.ok()) << on_file.output();
    c = call_open_device(point, true);
    EXPECT_EQ(c.report, "fail kind=4 name=(none)");
    EXPECT_EQ(c.stderr_text, "quintaro: cannot find device for path " + point + "\n");
}

// The statfs types that select each kind, with the current kernel NTFS
// driver's type beside the older one.
TEST(OpenDevice, KindForType)
{
    const struct {
        unsigned long f_type;
        int kind;
    } rows[] = {
        {0xEF53, FS_EXT},      {0x9123683E, FS_BTRFS}, {0x4D44, FS_FAT},      {0x5346544E, FS_NTFS},
        {0x7366746E, FS_NTFS}, {0x65735546, FS_NTFS},  {0x01021994, FS_NONE}, {0xFFFFEF53, FS_NONE},
    };
    for (const auto &r : rows)
        EXPECT_EQ(fs_kind_for_type(r.f_type), r.kind) << std::hex << r.f_type;
}
