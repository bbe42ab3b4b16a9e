// quintaro-efi on this host: everything it refuses before it writes (this
// host's kernel has no FAT; installs run in the guest, see install.sh).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include "installer/efi/efi.h"
#include "tests/support/scratch.h"

namespace {

const std::string new_image = std::string(FIXTURE_DIR) + "/fixture-new.efi";

// args goes to the shell as it is, so callers quote their paths. The result is the exit status:
// the tests below expect 1 for a refusal and 2 for wrong usage.
int run_efi(const std::string &args, std::string *out)
{
    return run_command(shell_quote(QUINTARO_EFI) + " " + args, out);
}

// The names in a directory, "." and ".." and "lost+found" left out.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as one with nothing in it.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // mkfs.ext4 creates lost+found itself; leaving it out lets a fresh file system count
            // as empty.
            if (n != "." && n != ".." && n != "lost+found")
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

TEST(Command, RefusesDirectoriesNotOnFat)
{
    ASSERT_TRUE(require_tool("mkfs.ext4"));
    scratch_fs ext4;
    ASSERT_TRUE(ext4.make(8 << 20, "mkfs.ext4 -q -F")) << ext4.last_output();
    scratch_fs tmpfs; // only its directory: tmpfs needs no device
    std::string tmp_mount = tmpfs.work_dir() + "/tmpfs";
    ASSERT_EQ(mkdir(tmp_mount.c_str(), 0755), 0);
    std::string out;
    ASSERT_EQ(run_command("mount -t tmpfs -o size=1m none " + shell_quote(tmp_mount), &out), 0)
        << out;
    // Unmounts even when a failed ASSERT leaves the test early. Being declared after tmpfs, it is
    // destroyed first, so the mount is gone before the directory that holds it is cleaned up.
    struct unmount_at_end {
        std::string at;
        ~unmount_at_end() { run_command("umount " + shell_quote(at)); }
    } tmpfs_mounted{tmp_mount};

    struct row {
        std::string directory;
        std::string file_system;
    };
    // The two rows cover both wordings of the message: a file system reported by name and one
    // reported by its type number.
    const row rows[] = {
        {ext4.mount_point(), "ext2/3/4"},
        {tmp_mount, "file system type 0x1021994"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(run_efi("--removable --image " + shell_quote(new_image) + " " +
                              shell_quote(r.directory),
                          &out),
                  1)
            << out;
        EXPECT_NE(out.find(r.directory + " is not on a FAT file system (it is on " + r.file_system +
                           "); the EFI loader belongs on the EFI system partition"),
                  std::string::npos)
            << out;
        // The exit status and message alone would not show that nothing was left behind, so the
        // target is listed too.
        EXPECT_TRUE(names_in(r.directory).empty()) << r.directory << " was written";
    }
}

TEST(Command, RefusesImagesThatAreNotTheLoader)
{
    scratch_dir dir;
    std::string out;
    struct row {
        std::string image;
        std::string message;
    };
    // One row for each way an image is refused: a valid application without the marker, a text
    // file, a missing file and a directory. The target is a plain scratch directory, yet the
    // messages are about the image, which shows that the image is judged before the target's file
    // system.
    const row rows[] = {
        {std::string(FIXTURE_DIR) + "/fixture-other.efi",
         "fixture-other.efi is an EFI application, but not the TARVOKEN EFI loader; nothing "
         "installed"},
        {dir.path() + "/text.efi", "text.efi is not an EFI application (no PE header)"},
        {dir.path() + "/missing.efi",
         "cannot read the EFI loader image " + dir.path() + "/missing.efi: No such file"},
        {dir.path(), "cannot read the EFI loader image " + dir.path() + ": Is a directory"},
    };
    ASSERT_TRUE(write_file(dir.path() + "/text.efi", "int x;\n", 7));
    for (const row &r : rows) {
        EXPECT_EQ(run_efi("--image " + shell_quote(r.image) + " " + shell_quote(dir.path()), &out),
                  1)
            << out;
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
}

// This host was not started by UEFI firmware: --register is refused before
// anything is written.
TEST(Command, RegisterRefusedWithoutUefi)
{
    struct stat st;
    // ASSERT ends the test here, since on a UEFI host the command below would get past the refusal
    // being tested.
    ASSERT_NE(stat("/sys/firmware/efi", &st), 0)
        << "this host was started by UEFI firmware, so the refusal cannot be seen here";
    scratch_dir dir;
    std::string out;
    // The image is a good one and the target is not on FAT, so this message also shows that the
    // firmware check comes before the file system check.
    EXPECT_EQ(
        run_efi("--register --image " + shell_quote(new_image) + " " + shell_quote(dir.path()),
                &out),
        1);
    EXPECT_NE(
        out.find("--register: this system was not started by UEFI firmware (no /sys/firmware/efi)"),
        std::string::npos)
        << out;
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// Without --image: the image in the kit's library directory, found from the
// program's own location, as in a tree unpacked anywhere.
TEST(Command, TakesTheImageBesideItself)
{
    scratch_dir tree;
    std::string sbin = tree.path() + "/sbin";
    std::string libdir = sbin + "/" + KIT_LIBDIR_FROM_SBINDIR;
    std::string out;
    // The program is copied because it looks for its image relative to where it runs from; the
    // original would search its own surroundings.
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(sbin) + " " + shell_quote(libdir) + " && cp " +
                              shell_quote(QUINTARO_EFI) + " " + shell_quote(sbin),
                          &out),
              0)
        << out;
    std::string program = sbin + "/quintaro-efi";
    std::string image = libdir + "/tarvokenx64.efi";
    scratch_dir target; // not on FAT: refused once the image has been read and checked

    // Three runs, each getting one step further: no image, an image without the marker, then the
    // right image. All exit with 1, so only the message tells the steps apart.
    EXPECT_EQ(run_command(shell_quote(program) + " " + shell_quote(target.path()), &out), 1);
    EXPECT_NE(out.find("cannot read the EFI loader image"), std::string::npos) << out;
    EXPECT_NE(out.find("/tarvoken/tarvokenx64.efi: No such file or directory"), std::string::npos)
        << out;
    // The path named must lie in the scratch tree, which rules out a fixed installed location.
    EXPECT_NE(out.find(tree.path()), std::string::npos) << out;

    std::vector<unsigned char> other = read_file(std::string(FIXTURE_DIR) + "/fixture-other.efi");
    ASSERT_TRUE(write_file(image, other.data(), other.size()));
    EXPECT_EQ(run_command(shell_quote(program) + " " + shell_quote(target.path()), &out), 1);
    EXPECT_NE(out.find("tarvokenx64.efi is an EFI application, but not the TARVOKEN EFI loader"),
              std::string::npos)
        << out;

    // With the marker present the image is accepted, and only the target remains to be refused.
    std::vector<unsigned char> ours = read_file(new_image);
    ASSERT_TRUE(write_file(image, ours.data(), ours.size()));
    EXPECT_EQ(run_command(shell_quote(program) + " " + shell_quote(target.path()), &out), 1);
    EXPECT_NE(out.find(" is not on a FAT file system"), std::string::npos) << out;
}

TEST(Command, UsageErrors)
{
    std::string out;
    // In order: no directory, two directories, an unknown option, an empty label, and an option
    // without its value.
    for (const char *args : {"", "a b", "--bogus /tmp", "--label '' /tmp", "--image"}) {
        EXPECT_EQ(run_efi(args, &out), 2) << args << ": " << out;
    }
    EXPECT_EQ(run_efi("--version", &out), 0);
    // The whole output is compared, so any extra line fails the test.
    EXPECT_EQ(out, "quintaro-efi " KIT_VERSION " (TARVOKEN boot loader kit)\n");
}

} // namespace
