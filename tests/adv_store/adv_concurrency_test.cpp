// Concurrent ADV-only runs of the quintaro program on one installation, on
// real loop-mounted ext4 and NTFS (ntfs-3g) file systems: every run must
// exit 0 and no change may be lost. And a symbolic link under the loader's
// name is refused without touching the file it points to.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/adv_store/adv_fixture.h"
#include "tests/install/install_check.h"
#include "tests/support/scratch.h"

namespace {

struct fs_type {
    const char *name;
    const char *mkfs;
    const char *mount_type;
    bool ext;
};

void PrintTo(const fs_type &type, std::ostream *out) { *out << type.name; }

constexpr int PAIRS = 30;

std::string quintaro() { return QUINTARO_BINARY; }

bool make_fs(scratch_fs &fs, const fs_type &type)
{
    for (const char *tool :
         {"losetup", type.ext ? "mkfs.ext4" : "mkfs.ntfs", type.ext ? "mount" : "ntfs-3g"}) {
        if (!require_tool(tool))
            return false;
    }
    // "permissions" lets ntfs-3g keep the modes that the installer sets.
    return fs.make(32 << 20, type.mkfs, type.mount_type, type.ext ? "" : "permissions");
}

// The ADV at the end of the loader file: both copies equal and valid.
struct adv_state {
    bool valid = false;
    bool once_present = false, menu_present = false;
    std::string once, menu;
};

adv_state read_adv(const std::string &path)
{
    adv_state s;
    bytes file = read_file(path);
    if (file.size() != LOADER_FILE_BYTES)
        return s;
    const unsigned char *block = file.data() + IMAGE_BYTES;
    s.valid = std::equal(block, block + 512, block + 512) &&
              parse_adv(block, &s.once_present, &s.once, &s.menu_present, &s.menu);
    return s;
}

// Starts both quintaro runs at once and waits for them: "STATUS1 STATUS2",
// their standard error in the work directory.
std::string run_pair(const scratch_fs &fs, const std::string &first, const std::string &second,
                     const std::string &dir)
{
    const std::string q = shell_quote(quintaro());
    const std::string e1 = shell_quote(fs.work_dir() + "/err1");
    const std::string e2 = shell_quote(fs.work_dir() + "/err2");
    const std::string script = q + " " + first + " " + shell_quote(dir) + " 2>" + e1 + " & a=$!\n" +
                               q + " " + second + " " + shell_quote(dir) + " 2>" + e2 +
                               " & b=$!\n" + "wait $a; sa=$?; wait $b; sb=$?; echo \"$sa $sb\"\n";
    std::string out;
    run_command("bash -c " + shell_quote(script), &out);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string errors_of(const scratch_fs &fs)
{
    bytes e1 = read_file(fs.work_dir() + "/err1");
    bytes e2 = read_file(fs.work_dir() + "/err2");
    return std::string(e1.begin(), e1.end()) + std::string(e2.begin(), e2.end());
}

class AdvConcurrencyTest : public ::testing::TestWithParam<fs_type> {};

// --once against --menu-save: both changes stay. Two --once with different
// texts: one of them, whole.
TEST_P(AdvConcurrencyTest, PairsOfRunsLoseNoChange)
{
    const fs_type &type = GetParam();
    scratch_fs fs;
    ASSERT_TRUE(make_fs(fs, type));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string loader = dir + "/mevrodi.sys";
    ASSERT_TRUE(
        write_loader_file(loader, concat(image_bytes(), adv_bytes({{7, "keep"}})), type.ext));

    int lost = 0;
    for (int i = 0; i < PAIRS; ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        const std::string once = "once" + std::to_string(i);
        const std::string menu = "menu" + std::to_string(i);
        ASSERT_EQ(run_pair(fs, "--once=" + once, "--menu-save=" + menu, dir), "0 0")
            << errors_of(fs);
        adv_state s = read_adv(loader);
        ASSERT_TRUE(s.valid) << "the ADV is damaged";
        if (!(s.once_present && s.once == once && s.menu_present && s.menu == menu))
            ++lost;
    }
    EXPECT_EQ(lost, 0) << "pairs that lost a change, of " << PAIRS;

    for (int i = 0; i < PAIRS; ++i) {
        SCOPED_TRACE("once pair " + std::to_string(i));
        const std::string a = "a" + std::to_string(i);
        const std::string b = "bb" + std::to_string(i);
        ASSERT_EQ(run_pair(fs, "--once=" + a, "--once=" + b, dir), "0 0") << errors_of(fs);
        adv_state s = read_adv(loader);
        ASSERT_TRUE(s.valid) << "the ADV is damaged";
        EXPECT_TRUE(s.once_present && (s.once == a || s.once == b)) << s.once;
        EXPECT_TRUE(s.menu_present && s.menu == "menu" + std::to_string(PAIRS - 1)) << s.menu;
    }
    if (type.ext) {
        EXPECT_EQ(file_mode(loader), 0444);
        EXPECT_EQ(file_immutable(loader), 1);
    }
}

// A symbolic link named mevrodi.sys that points at another file: the run
// refuses it, and the other file keeps its bytes and its mode.
TEST_P(AdvConcurrencyTest, LinkUnderTheLoaderNameIsRefused)
{
    const fs_type &type = GetParam();
    scratch_fs fs;
    ASSERT_TRUE(make_fs(fs, type));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The other file ends with a valid ADV, so that following the link
    // would be taken for a loader file.
    const std::string other = fs.mount_point() + "/other";
    const bytes content = concat(image_bytes(), adv_bytes({{1, "keep"}}));
    ASSERT_TRUE(write_file(other, content.data(), content.size()));
    ASSERT_EQ(chmod(other.c_str(), 0640), 0);
    ASSERT_EQ(symlink("../other", (dir + "/mevrodi.sys").c_str()), 0);

    for (const char *options : {"--once=x", "--menu-save=y", "--reset-adv", "--clear-once"}) {
        SCOPED_TRACE(options);
        std::string out;
        EXPECT_EQ(
            run_command(shell_quote(quintaro()) + " " + options + " " + shell_quote(dir), &out), 1)
            << out;
        EXPECT_NE(out.find(dir + "/mevrodi.sys: Too many levels of symbolic links\n"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(read_file(other) == content) << "the link's target changed";
        EXPECT_EQ(file_mode(other), 0640);
    }
}

// A run that finds the device locked waits; after a second it says so once,
// and it goes on when the lock is released. A shorter wait is silent.
TEST_P(AdvConcurrencyTest, WaitingRunSaysSoOnceAndGoesOn)
{
    const fs_type &type = GetParam();
    scratch_fs fs;
    ASSERT_TRUE(make_fs(fs, type));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string loader = dir + "/mevrodi.sys";
    ASSERT_TRUE(write_loader_file(loader, concat(image_bytes(), adv_bytes({})), type.ext));

    const struct {
        const char *hold; // seconds the other holder keeps the lock
        bool message;
    } rows[] = {{"2.5", true}, {"0.3", false}};
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string("held for ") + r.hold);
        // flock(1) holds the device's lock as another run would.
        const std::string script = "flock -x " + shell_quote(fs.device()) + " sleep " + r.hold +
                                   " & holder=$!\n" + "sleep 0.1\n" + shell_quote(quintaro()) +
                                   " --once=" + r.hold + " " + shell_quote(dir) +
                                   "; echo status=$?; wait $holder\n";
        std::string out;
        ASSERT_EQ(run_command("bash -c " + shell_quote(script), &out), 0) << out;
        const std::string waiting =
            "quintaro: waiting for another run on " + dir + " (device " + fs.device() + ")\n";
        EXPECT_NE(out.find("status=0"), std::string::npos) << out;
        const size_t at = out.find(waiting);
        if (r.message) {
            EXPECT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.find(waiting, at + 1), std::string::npos) << "said more than once:\n"
                                                                    << out;
        } else {
            EXPECT_EQ(at, std::string::npos) << out;
        }
        adv_state s = read_adv(loader);
        EXPECT_TRUE(s.valid && s.once_present && s.once == r.hold) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AdvConcurrencyTest,
                         ::testing::Values(fs_type{"ext4", "mkfs.ext4 -q -F", "", true},
                                           fs_type{"ntfs", "mkfs.ntfs -Q -F -q", "ntfs-3g", false}),
                         [](const ::testing::TestParamInfo<fs_type> &info) {
                             return std::string(info.param.name);
                         });

// An install racing an ADV-only change on NTFS: whichever goes first, the
// result is one of the two orders (both changes kept, since the install
// keeps the ADV it finds), the installation is sound and the volume checks
// clean.
TEST(InstallRace, InstallAgainstAdvOnlyChangeOnNtfs)
{
    const fs_type type{"ntfs", "mkfs.ntfs -Q -F -q", "ntfs-3g", false};
    ASSERT_TRUE(require_tool("ntfsfix"));
    scratch_fs fs;
    ASSERT_TRUE(make_fs(fs, type));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::vector<unsigned char> fresh = fs.read_device(0, 65536);
    std::string out;
    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i " + shell_quote(dir), &out), 0) << out;

    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE("pair " + std::to_string(i));
        const std::string once = "install" + std::to_string(i);
        const std::string menu = "menu" + std::to_string(i);
        ASSERT_EQ(run_pair(fs, "-i --once=" + once, "--menu-save=" + menu, dir), "0 0")
            << errors_of(fs);
        install_expect x;
        x.kind = CHECK_NTFS;
        x.device = fs.device();
        x.loader_file = dir + "/mevrodi.sys";
        x.subdir = "/boot";
        x.boot_template = read_file(std::string(KIT_IMAGES_DIR) + "/boot.bin");
        x.loader_original = read_file(std::string(KIT_IMAGES_DIR) + "/loader.bin");
        x.before = fresh;
        x.check_protection = true;
        x.check_once = x.once_present = x.check_menu = x.menu_present = true;
        x.once = once;
        x.menu = menu;
        for (const std::string &e : check_installation(x).errors)
            ADD_FAILURE() << e;
        struct stat st;
        EXPECT_NE(stat((dir + "/mevrodi.tmp").c_str(), &st), 0) << "a temporary file is left";
    }

    ASSERT_TRUE(fs.unmount());
    // Only the primary boot sector is written; the alternate one in the last
    // sector is brought in line on a copy before the volume is checked.
    const std::string copy = fs.work_dir() + "/copy.img";
    ASSERT_EQ(run_command("dd if=" + shell_quote(fs.device()) + " of=" + shell_quote(copy) +
                              " bs=1M && dd if=" + shell_quote(copy) + " of=" + shell_quote(copy) +
                              " bs=512 count=1 seek=" + std::to_string((32 << 20) / 512 - 1) +
                              " conv=notrunc",
                          &out),
              0)
        << out;
    EXPECT_EQ(run_command("ntfsfix -n " + shell_quote(copy), &out), 0) << out;
}

} // namespace
