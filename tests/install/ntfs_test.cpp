// quintaro on NTFS through ntfs-3g, on a loop device of its own: the real
// binary, the installation read back independently from the device.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/install/install_check.h"
#include "tests/support/scratch.h"

namespace {

constexpr uint64_t FS_SIZE = 16u << 20;

std::string quintaro() { return QUINTARO_PATH; }

install_expect ntfs_expect(const scratch_fs &fs, const std::string &file, const std::string &subdir,
                           const std::vector<unsigned char> &before)
{
    install_expect x;
    x.kind = CHECK_NTFS;
    x.device = fs.device();
    x.loader_file = file;
    x.subdir = subdir;
    x.boot_template = read_file(std::string(KIT_IMAGES_DIR) + "/boot.bin");
    x.loader_original = read_file(std::string(KIT_IMAGES_DIR) + "/loader.bin");
    x.before = before;
    x.check_protection = true;
    return x;
}

void expect_sound(const install_report &r)
{
    for (const std::string &e : r.errors)
        ADD_FAILURE() << e;
}

// The alternate boot sector in the volume's last sector keeps the boot code
// it was made with, so ntfsfix stops at it as differing from the primary.
// Prove that it is exactly the sector as it was (only the primary was
// written), then let ntfsfix check the rest of the volume on a copy whose
// alternate boot sector is brought in line.
void expect_volume_sound(const scratch_fs &fs, const std::vector<unsigned char> &before)
{
    std::vector<unsigned char> backup = fs.read_device(FS_SIZE - 512, 512);
    EXPECT_TRUE(backup.size() == 512 && std::equal(backup.begin(), backup.end(), before.begin()))
        << "the alternate boot sector changed";
    std::string copy = fs.work_dir() + "/copy.img";
    std::string out;
    ASSERT_EQ(
        run_command("dd if=" + shell_quote(fs.device()) + " of=" + shell_quote(copy) + " bs=1M",
                    &out),
        0)
        << out;
    ASSERT_EQ(run_command("dd if=" + shell_quote(copy) + " of=" + shell_quote(copy) +
                              " bs=512 count=1 seek=" + std::to_string(FS_SIZE / 512 - 1) +
                              " conv=notrunc",
                          &out),
              0)
        << out;
    EXPECT_EQ(run_command("ntfsfix -n " + shell_quote(copy), &out), 0) << out;
    EXPECT_NE(out.find("Checking the alternate boot sector... OK"), std::string::npos) << out;
}

bool make_ntfs(scratch_fs &fs)
{
    if (!require_tool("mkfs.ntfs") || !require_tool("ntfs-3g") || !require_tool("ntfsfix"))
        return false;
    // "permissions" lets ntfs-3g keep the modes that the installer sets.
    return fs.make(FS_SIZE, "mkfs.ntfs -q -F -f", "ntfs-3g", "permissions");
}

TEST(ntfs_install, install_reinstall_and_refused_update)
{
    scratch_fs fs;
    ASSERT_TRUE(make_ntfs(fs));
    std::string dir = fs.mount_point() + "/boot/loader";
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(dir)), 0);
    std::vector<unsigned char> before = fs.read_device(0, 65536);
    ASSERT_EQ(before.size(), 65536u);

    // A trailing "/" gives the file directly behind it.
    std::string out;
    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i " + shell_quote(dir + "/"), &out), 0)
        << out;
    EXPECT_NE(out.find(dir + "/ is device " + fs.device() + "\n"), std::string::npos) << out;
    install_report r =
        check_installation(ntfs_expect(fs, dir + "/mevrodi.sys", "/boot/loader", before));
    expect_sound(r);

    // Again over the protected file, with ADV options; the OEM name stays
    // "NTFS    ", so an update then finds no previous installation.
    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i --once 'single user' -M work " +
                              shell_quote(dir),
                          &out),
              0)
        << out;
    install_expect x = ntfs_expect(fs, dir + "/mevrodi.sys", "/boot/loader", before);
    x.check_once = x.once_present = x.check_menu = x.menu_present = true;
    x.once = "single user";
    x.menu = "work";
    expect_sound(check_installation(x));

    std::vector<unsigned char> start = fs.read_device(0, 65536);
    std::vector<unsigned char> loader = read_file(dir + "/mevrodi.sys");
    EXPECT_EQ(run_command(shell_quote(quintaro()) + " -U " + shell_quote(dir), &out), 1);
    EXPECT_NE(out.find(quintaro() + ": no previous tarvoken boot sector found\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs.read_device(0, 65536) == start) << "a refused update changed the device";
    EXPECT_TRUE(read_file(dir + "/mevrodi.sys") == loader) << "a refused update changed the loader";

    ASSERT_TRUE(fs.unmount());
    expect_volume_sound(fs, before);
}

TEST(ntfs_install, root_of_the_file_system)
{
    scratch_fs fs;
    ASSERT_TRUE(make_ntfs(fs));
    std::vector<unsigned char> before = fs.read_device(0, 65536);
    std::string out;
    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i " + shell_quote(fs.mount_point()), &out),
              0)
        << out;
    expect_sound(
        check_installation(ntfs_expect(fs, fs.mount_point() + "/mevrodi.sys", "/", before)));
    ASSERT_TRUE(fs.unmount());
    expect_volume_sound(fs, before);
}

// Unmounts whatever the test mounted over a directory of its own, before the
// file systems below it go.
struct over_mount {
    std::string point;
    ~over_mount()
    {
        if (!point.empty())
            run_command("umount " + shell_quote(point));
    }
};

// Another file system is mounted over the install directory after quintaro
// has found the device and checked it against the directory, and before it
// opens the directory to write the loader: strace stops quintaro right after
// its first open of the directory (the device check) until the mount is in
// place. The loader lands on the other file system, so the boot sector must
// not be written.
TEST(ntfs_install, file_system_mounted_over_the_directory_during_the_install)
{
    ASSERT_TRUE(require_tool("strace"));
    ASSERT_TRUE(require_tool("mkfs.ext4"));
    scratch_fs fs;
    ASSERT_TRUE(make_ntfs(fs));
    scratch_fs other;
    ASSERT_TRUE(other.create_image(16u << 20));
    ASSERT_TRUE(other.attach()) << other.last_output();
    ASSERT_TRUE(other.format("mkfs.ext4 -q -F")) << other.last_output();

    std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(run_command("mkdir " + shell_quote(dir)), 0);
    std::vector<unsigned char> before = fs.read_device(0, 65536);
    ASSERT_EQ(before.size(), 65536u);

    over_mount guard;
    guard.point = dir;
    const std::string trace = fs.work_dir() + "/trace";
    const std::string err = fs.work_dir() + "/err";
    const std::string script = "strace -o " + shell_quote(trace) +
                               " -e trace=openat -e inject=openat:signal=SIGSTOP:when=1 -P " +
                               shell_quote(dir) + " " + shell_quote(quintaro()) + " -i " +
                               shell_quote(dir) + " 2>" + shell_quote(err) +
                               " & tracer=$!\n"
                               "held=no\n"
                               "for i in $(seq 600); do\n"
                               "  grep -q 'stopped by SIGSTOP' " +
                               shell_quote(trace) +
                               " 2>/dev/null && { held=yes; break; }\n"
                               "  sleep 0.05\n"
                               "done\n"
                               "mounted=no\n"
                               "[ $held = yes ] && mount -t ext4 " +
                               shell_quote(other.device()) + " " + shell_quote(dir) +
                               " && mounted=yes\n"
                               "kill -CONT $(cat /proc/$tracer/task/$tracer/children)\n"
                               "wait $tracer\n"
                               "echo \"held=$held mounted=$mounted status=$?\"\n";
    std::string out;
    run_command("bash -c " + shell_quote(script), &out);
    std::vector<unsigned char> text = read_file(trace);
    EXPECT_NE(out.find("held=yes mounted=yes status=1"), std::string::npos)
        << out << "\ntrace:\n"
        << std::string(text.begin(), text.end());
    text = read_file(err);
    std::string messages(text.begin(), text.end());
    EXPECT_NE(messages.find(quintaro() + ": file system changed under us - aborting!\n"),
              std::string::npos)
        << messages;

    // The new loader went to the file system mounted over the directory,
    // under its temporary name, and was removed again there; the device
    // keeps its boot sector and the directory below stays empty.
    struct stat st {};
    EXPECT_NE(stat((dir + "/mevrodi.sys").c_str(), &st), 0)
        << "a loader file on the other file system";
    EXPECT_NE(stat((dir + "/mevrodi.tmp").c_str(), &st), 0) << "the temporary file was left behind";
    EXPECT_EQ(run_command("umount " + shell_quote(dir), &out), 0) << out;
    guard.point.clear();
    EXPECT_TRUE(fs.read_device(0, 65536) == before) << "the device's first 64 KiB changed";
    EXPECT_NE(stat((dir + "/mevrodi.sys").c_str(), &st), 0) << "a loader file landed on the device";
    EXPECT_NE(stat((dir + "/mevrodi.tmp").c_str(), &st), 0)
        << "a temporary file landed on the device";
}

} // namespace
