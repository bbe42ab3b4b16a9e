// Btrfs on real loop devices: the single device found and proved, devices
// that must not match, and the default subvolume's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "tests/discovery/helpers.h"
#include "tests/support/scratch.h"

namespace {

const uint64_t BTRFS_SIZE = 256 << 20;
const char *const MKFS_BTRFS = "mkfs.btrfs -q -f";
const uint64_t SUPER = 65536;
const uint64_t SUPER_CHECKED = 555;

bool tools_present() { return require_tool("mkfs.btrfs") && require_tool("btrfs"); }

bool shell(const std::string &command)
{
    std::string out;
    if (run_command(command, &out) == 0)
        return true;
    ADD_FAILURE() << command << ": " << out;
    return false;
}

std::string rdev_text(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "(no node)";
    return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

// open_device in a fresh process: "ok|fail name=... sub=[...]", plus the
// opened device's number.
child_result call_open_device(const std::string &directory, const char *device_option = nullptr)
{
    return run_in_child([&]() {
        program_name = "quintaro";
        install_options.device = device_option;
        struct stat st;
        const char *name = nullptr;
        int fd = open_device(directory.c_str(), &st, &name);
        std::string report = std::string(fd >= 0 ? "ok" : "fail") +
                             " kind=" + std::to_string(fs_kind) +
                             " name=" + (name ? name : "(none)") + " sub=[" + subvolume_name + "]";
        if (fd >= 0) {
            struct stat dev_st;
            if (fstat(fd, &dev_st) == 0)
                report += " rdev=" + std::to_string(major(dev_st.st_rdev)) + ":" +
                          std::to_string(minor(dev_st.st_rdev));
            close(fd);
        }
        return report;
    });
}

// find_default_subvolume in a fresh process: the name in brackets.
child_result default_subvolume_of(const std::string &mount_directory)
{
    return run_in_child([&]() {
        find_default_subvolume(mount_directory.c_str());
        // A std::string first: g++ 12 at -O3 reports a false -Wrestrict inside libstdc++ for a literal + a temporary std::string.
        return std::string("[") + subvolume_name + "]";
    });
}

// btrfs_device_matches for the file system at directory and a candidate.
int device_matches(const std::string &directory, const std::string &candidate)
{
    int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    int dev_fd = open(candidate.c_str(), O_RDONLY);
    int result = dir_fd >= 0 && dev_fd >= 0 ? btrfs_device_matches(dir_fd, dev_fd) : -9;
    if (dir_fd >= 0)
        close(dir_fd);
    if (dev_fd >= 0)
        close(dev_fd);
    return result;
}

} // namespace

// A single-device btrfs: the btrfs route finds the device, it is proved by
// its superblock, and no default-subvolume lookup is made. --device naming
// another btrfs device is refused.
TEST(Btrfs, SingleDeviceFoundAndProved)
{
    if (!tools_present())
        return;
    scratch_fs fs;
    scratch_fs other;
    ASSERT_TRUE(fs.make(BTRFS_SIZE, MKFS_BTRFS));
    ASSERT_TRUE(other.create_image(BTRFS_SIZE) && other.attach() && other.format(MKFS_BTRFS))
        << other.last_output();
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(shell("btrfs -q subvolume create " + shell_quote(fs.mount_point() + "/sub") +
                      " && btrfs -q subvolume set-default " +
                      shell_quote(fs.mount_point() + "/sub")));

    child_result c = run_in_child([&]() {
        std::optional<std::string> name = find_btrfs_device(dir.c_str());
        return name.value_or("(none)");
    });
    EXPECT_EQ(c.report, fs.device());
    EXPECT_EQ(c.stderr_text, "");

    c = call_open_device(dir);
    EXPECT_EQ(c.report, "ok kind=2 name=" + fs.device() + " sub=[] rdev=" + rdev_text(fs.device()));
    EXPECT_EQ(c.stderr_text, is_device_line(dir, fs.device()));

    c = call_open_device(dir, other.device().c_str());
    EXPECT_EQ(c.report, "fail kind=2 name=" + other.device() + " sub=[]");
    EXPECT_EQ(c.stderr_text, is_device_line(dir, other.device()) + "quintaro: path " + dir +
                                 " doesn't match device " + other.device() + "\n");
}

// Each superblock field that is checked must hold the kernel's value; a
// copy of the superblock area with one field changed fails, the untouched
// copy passes, and a device too short for the read ends the run.
TEST(Btrfs, SuperblockFieldsMustMatch)
{
    if (!tools_present())
        return;
    scratch_fs fs;
    ASSERT_TRUE(fs.make(BTRFS_SIZE, MKFS_BTRFS));
    const std::vector<unsigned char> head = fs.read_device(0, SUPER + SUPER_CHECKED);
    ASSERT_EQ(head.size(), SUPER + SUPER_CHECKED);
    const std::string candidate = fs.work_dir() + "/candidate";

    const struct {
        const char *field;
        int offset; // within the superblock, -1 for none
        unsigned char value;
        int result;
    } rows[] = {
        {"untouched", -1, 0, 0},        {"fsid", 32 + 5, 0, -1},
        {"magic", 64, 'X', -1},         {"num_devices", 136, 2, -1},
        {"dev_item devid", 201, 7, -1}, {"dev_item uuid", 267 + 15, 0, -1},
        {"dev_item fsid", 283, 0, -1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.field);
        std::vector<unsigned char> copy = head;
        if (r.offset >= 0) {
            unsigned char &b = copy[SUPER + static_cast<size_t>(r.offset)];
            b = b == r.value ? static_cast<unsigned char>(r.value ^ 0x55) : r.value;
        }
        ASSERT_TRUE(write_file(candidate, copy.data(), copy.size()));
        EXPECT_EQ(device_matches(fs.mount_point(), candidate), r.result);
    }

    ASSERT_TRUE(write_file(candidate, head.data(), head.size() - 1));
    child_result c =
        run_in_child([&]() { return std::to_string(device_matches(fs.mount_point(), candidate)); });
    EXPECT_EQ(c.exit_status, 1);
    EXPECT_EQ(c.report, "");
}

// A btrfs over two devices: the btrfs route and the mount information give
// nothing, "/proc/mounts" gives the mounted device and starts the
// default-subvolume lookup, and the proof then fails.
TEST(Btrfs, TwoDeviceFileSystemIsRefused)
{
    if (!tools_present())
        return;
    scratch_fs second;
    scratch_fs fs;
    ASSERT_TRUE(second.create_image(BTRFS_SIZE) && second.attach()) << second.last_output();
    ASSERT_TRUE(fs.create_image(BTRFS_SIZE) && fs.attach()) << fs.last_output();
    ASSERT_TRUE(fs.format(std::string(MKFS_BTRFS) + " " + shell_quote(second.device())))
        << fs.last_output();
    const std::string devices = "device=" + fs.device() + ",device=" + second.device();
    ASSERT_TRUE(fs.mount("btrfs", devices)) << fs.last_output();
    ASSERT_TRUE(shell("btrfs -q subvolume create " + shell_quote(fs.mount_point() + "/sub") +
                      " && btrfs -q subvolume set-default " +
                      shell_quote(fs.mount_point() + "/sub")));
    ASSERT_TRUE(fs.unmount()) << fs.last_output();
    ASSERT_TRUE(fs.mount("btrfs", devices)) << fs.last_output();
    const std::string dir = fs.mount_point();

    // The device the kernel shows for the mount.
    std::string shown;
    ASSERT_EQ(run_command("findmnt -n -v -o SOURCE --mountpoint " + shell_quote(dir), &shown), 0)
        << shown;
    while (!shown.empty() && shown.back() == '\n')
        shown.pop_back();
    ASSERT_TRUE(shown == fs.device() || shown == second.device()) << shown;

    child_result c = run_in_child([&]() {
        std::optional<std::string> name = find_btrfs_device(dir.c_str());
        return name.value_or("(none)");
    });
    EXPECT_EQ(c.report, "(none)");

    c = call_open_device(dir);
    EXPECT_EQ(c.report, "fail kind=2 name=" + shown + " sub=[sub]");
    EXPECT_EQ(c.stderr_text, is_device_line(dir, shown) + "quintaro: path " + dir +
                                 " doesn't match device " + shown + "\n");
}

// The default subvolume's own name: empty for the top level (id 5) and for a
// directory that is no subvolume root; found among many subvolumes whatever
// its place in the search batches (a batch may end between a subvolume's
// root item and its back reference); the leaf name of a nested one; a
// 255-byte name whole.
TEST(Btrfs, DefaultSubvolumeName)
{
    if (!tools_present())
        return;
    scratch_fs fs;
    ASSERT_TRUE(fs.make(BTRFS_SIZE, MKFS_BTRFS));
    const std::string top = fs.mount_point();

    child_result c = default_subvolume_of(top);
    EXPECT_EQ(c.report, "[]");
    EXPECT_EQ(c.stderr_text, "");

    std::string create;
    for (int i = 0; i < 60; ++i)
        create +=
            "btrfs -q subvolume create " + shell_quote(top + "/s" + std::to_string(i)) + " && ";
    ASSERT_TRUE(shell(create + "true"));
    for (int i = 0; i < 60; ++i) {
        const std::string name = std::string("s") + std::to_string(i); // see default_subvolume_of
        ASSERT_TRUE(shell("btrfs -q subvolume set-default " + shell_quote(top + "/" + name)));
        c = default_subvolume_of(top);
        EXPECT_EQ(c.report, "[" + name + "]");
        EXPECT_EQ(c.stderr_text, "");
    }

    const std::string long_name(255, 'L');
    ASSERT_TRUE(shell("btrfs -q subvolume create " + shell_quote(top + "/outer") +
                      " && btrfs -q subvolume create " + shell_quote(top + "/outer/inner") +
                      " && btrfs -q subvolume create " + shell_quote(top + "/" + long_name)));
    ASSERT_EQ(mkdir((top + "/outer/plain").c_str(), 0755), 0);
    const struct {
        std::string default_path;
        std::string looked_up;
        std::string expected;
    } rows[] = {
        {top + "/outer/inner", top, "[inner]"},
        {top + "/" + long_name, top, "[" + long_name + "]"},
        {top + "/outer", top + "/outer", "[outer]"},
        // Not the root of a subvolume: no lookup, no message.
        {top + "/outer", top + "/outer/plain", "[]"},
        {"5", top, "[]"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.looked_up + " with default " + r.default_path.substr(0, 80));
        const std::string target =
            r.default_path == "5" ? "5 " + shell_quote(top) : shell_quote(r.default_path);
        ASSERT_TRUE(shell("btrfs -q subvolume set-default " + target));
        c = default_subvolume_of(r.looked_up);
        EXPECT_EQ(c.report, r.expected);
        EXPECT_EQ(c.stderr_text, "");
    }
}
