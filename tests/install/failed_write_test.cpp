// Failed writes, one system call at a time: strace makes the n-th call of
// one kind fail with EIO in an NTFS re-install (ntfs-3g) and in an ext4
// ADV-only change, for every n the run reaches. A run whose device or file
// write failed must end non-zero with a message and leave the installation
// exactly as it was, with no temporary file; a run that ends with 0 must
// have done all of its work. The file systems check clean afterwards.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/adv_store/adv_fixture.h"
#include "tests/install/install_check.h"
#include "tests/support/scratch.h"

namespace {

constexpr uint64_t FS_SIZE = 16u << 20;
// The NTFS boot file ($Boot): the boot sector and the sectors after it that
// the file system itself never rewrites (its MFT may follow right behind).
constexpr uint64_t NTFS_BOOT_BYTES = 8192;

// The calls that write, change or sync something, and the message write.
const char *const WRITE_CALLS[] = {"pwrite64", "write",    "fsync",  "fdatasync", "sync",
                                   "ioctl",    "fchmod",   "rename", "renameat",  "renameat2",
                                   "unlink",   "unlinkat", "flock"};

// Calls whose failure a run may survive: the message write, the silent
// attribute and lock steps, the removal of files that are not there, and
// the ioctls that have a fallback or only read.
const std::set<std::string> SURVIVABLE = {"write",  "sync",     "ioctl", "fchmod",
                                          "unlink", "unlinkat", "flock"};

std::string quintaro() { return QUINTARO_PATH; }

// strace in front of quintaro. The leak checker of a sanitizer build cannot
// run under a tracer and would fail the run at its end, so it is turned off
// for traced runs (the rest of the sanitizers stay on).
const std::string STRACE = "ASAN_OPTIONS=detect_leaks=0 strace -qq";

std::string text_of(const std::string &path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

// How often a clean run makes each of the write calls.
std::map<std::string, int> count_calls(const std::string &work_dir, const std::string &arguments)
{
    std::string calls;
    for (const char *c : WRITE_CALLS)
        calls += std::string(calls.empty() ? "" : ",") + c;
    const std::string trace = work_dir + "/count.trace";
    std::string out;
    int status = run_command(STRACE + " -o " + shell_quote(trace) + " -e trace=" + calls + " " +
                                 shell_quote(quintaro()) + " " + arguments,
                             &out);
    EXPECT_EQ(status, 0) << out;
    std::map<std::string, int> counts;
    std::istringstream lines(text_of(trace));
    std::string line;
    while (std::getline(lines, line)) {
        size_t paren = line.find('(');
        if (paren != std::string::npos && line.compare(0, 3, "+++") != 0)
            ++counts[line.substr(0, paren)];
    }
    return counts;
}

struct injected_run {
    std::string call;
    int when = 0;
    int status = -1;
    std::string messages;
};

// Runs quintaro with the when-th call of the given kind failing with EIO.
injected_run run_with_failure(const std::string &work_dir, const std::string &call, int when,
                              const std::string &arguments)
{
    injected_run r;
    r.call = call;
    r.when = when;
    (void)work_dir;
    // strace itself prints nothing here, so the output is quintaro's.
    r.status = run_command(STRACE + " -o /dev/null -e trace=" + call + " -e inject=" + call +
                               ":error=EIO:when=" + std::to_string(when) + " " +
                               shell_quote(quintaro()) + " " + arguments,
                           &r.messages);
    return r;
}

std::string describe(const injected_run &r)
{
    return r.call + " #" + std::to_string(r.when) + " failed: status " + std::to_string(r.status) +
           ", messages:\n" + r.messages;
}

// Every call of every kind that the clean run makes, failed in turn.
void for_each_failure(const std::map<std::string, int> &counts,
                      const std::function<void(const std::string &, int)> &body)
{
    for (const auto &[call, count] : counts) {
        for (int when = 1; when <= count; ++when)
            body(call, when);
    }
}

bool make_ntfs(scratch_fs &fs)
{
    for (const char *tool : {"strace", "mkfs.ntfs", "ntfs-3g", "ntfsfix"}) {
        if (!require_tool(tool))
            return false;
    }
    return fs.make(FS_SIZE, "mkfs.ntfs -q -F -f", "ntfs-3g", "permissions");
}

install_expect ntfs_expect(const scratch_fs &fs, const std::string &dir,
                           const std::vector<unsigned char> &before, const std::string &once)
{
    install_expect x;
    x.kind = CHECK_NTFS;
    x.device = fs.device();
    x.loader_file = dir + "/mevrodi.sys";
    x.subdir = "/boot";
    x.boot_template = read_file(std::string(KIT_IMAGES_DIR) + "/boot.bin");
    x.loader_original = read_file(std::string(KIT_IMAGES_DIR) + "/loader.bin");
    x.before = before;
    x.check_protection = true;
    x.check_once = x.once_present = true;
    x.once = once;
    return x;
}

TEST(failed_writes, ntfs_reinstall_keeps_the_previous_installation)
{
    scratch_fs fs;
    ASSERT_TRUE(make_ntfs(fs));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::vector<unsigned char> fresh = fs.read_device(0, 65536);
    std::string out;
    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i --once first " + shell_quote(dir), &out),
              0)
        << out;
    const std::map<std::string, int> counts =
        count_calls(fs.work_dir(), "-i --once counted " + shell_quote(dir));
    ASSERT_GT(counts.count("pwrite64"), 0u);
    ASSERT_GT(counts.count("rename"), 0u);

    std::string installed_once = "counted";
    int run = 0;
    for_each_failure(counts, [&](const std::string &call, int when) {
        const std::vector<unsigned char> start = fs.read_device(0, NTFS_BOOT_BYTES);
        const bytes loader = read_file(dir + "/mevrodi.sys");
        const std::string once = "run" + std::to_string(++run);
        injected_run r = run_with_failure(fs.work_dir(), call, when,
                                          "-i --once " + once + " " + shell_quote(dir));
        SCOPED_TRACE(describe(r));
        struct stat st;
        EXPECT_NE(stat((dir + "/mevrodi.tmp").c_str(), &st), 0) << "the temporary file is left";
        if (r.status == 0) {
            // All done: a sound installation with this run's ADV.
            EXPECT_TRUE(SURVIVABLE.count(call)) << "ended with 0 although a write failed";
            install_expect x = ntfs_expect(fs, dir, fresh, once);
            x.check_protection = call != "fchmod";
            for (const std::string &e : check_installation(x).errors)
                ADD_FAILURE() << e;
            installed_once = once;
            return;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(r.messages.empty()) << "failed without a message";
        if (call == "fsync" && when >= counts.at("fsync") - 1) {
            // The last two: the renamed file's and the directory's sync after
            // the rename. The new installation is complete, and the run says
            // that it may not be on the disk yet.
            EXPECT_NE(r.messages.find("the new loader is installed"), std::string::npos);
            for (const std::string &e :
                 check_installation(ntfs_expect(fs, dir, fresh, once)).errors)
                ADD_FAILURE() << e;
            installed_once = once;
            return;
        }
        EXPECT_TRUE(read_file(dir + "/mevrodi.sys") == loader) << "the loader file changed";
        EXPECT_TRUE(fs.read_device(0, NTFS_BOOT_BYTES) == start) << "the boot sector changed";
        for (const std::string &e :
             check_installation(ntfs_expect(fs, dir, fresh, installed_once)).errors)
            ADD_FAILURE() << e;
    });

    ASSERT_TRUE(fs.unmount());
    // The alternate boot sector in the last sector keeps its boot code (only
    // the primary is written): check the volume on a copy with it in line.
    const std::string copy = fs.work_dir() + "/copy.img";
    ASSERT_EQ(run_command("dd if=" + shell_quote(fs.device()) + " of=" + shell_quote(copy) +
                              " bs=1M && dd if=" + shell_quote(copy) + " of=" + shell_quote(copy) +
                              " bs=512 count=1 seek=" + std::to_string(FS_SIZE / 512 - 1) +
                              " conv=notrunc",
                          &out),
              0)
        << out;
    EXPECT_EQ(run_command("ntfsfix -n " + shell_quote(copy), &out), 0) << out;
}

// A run cut off after it has made its temporary file (killed at its first
// fsync) leaves the installation as it was; the next install removes the
// temporary file it finds and completes.
TEST(failed_writes, temporary_file_of_a_cut_off_run_is_removed_by_the_next)
{
    scratch_fs fs;
    ASSERT_TRUE(make_ntfs(fs));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::vector<unsigned char> fresh = fs.read_device(0, 65536);
    std::string out;
    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i --once first " + shell_quote(dir), &out),
              0)
        << out;
    const bytes loader = read_file(dir + "/mevrodi.sys");
    const std::vector<unsigned char> start = fs.read_device(0, NTFS_BOOT_BYTES);

    EXPECT_NE(
        run_command(STRACE + " -o /dev/null -e trace=fsync -e inject=fsync:signal=SIGKILL:when=1 " +
                        shell_quote(quintaro()) + " -i --once cut " + shell_quote(dir),
                    &out),
        0)
        << out;
    struct stat st;
    ASSERT_EQ(stat((dir + "/mevrodi.tmp").c_str(), &st), 0)
        << "the cut-off run left no temporary file";
    EXPECT_TRUE(read_file(dir + "/mevrodi.sys") == loader) << "the loader file changed";
    EXPECT_TRUE(fs.read_device(0, NTFS_BOOT_BYTES) == start) << "the boot sector changed";

    ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i --once next " + shell_quote(dir), &out), 0)
        << out;
    EXPECT_NE(stat((dir + "/mevrodi.tmp").c_str(), &st), 0)
        << "the stale temporary file is still there";
    for (const std::string &e : check_installation(ntfs_expect(fs, dir, fresh, "next")).errors)
        ADD_FAILURE() << e;
}

TEST(failed_writes, ext4_adv_only_change_writes_all_or_nothing)
{
    for (const char *tool : {"strace", "mkfs.ext4", "e2fsck"})
        ASSERT_TRUE(require_tool(tool));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(FS_SIZE, "mkfs.ext4 -q -F"));
    const std::string dir = fs.mount_point() + "/boot";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string loader = dir + "/mevrodi.sys";
    ASSERT_TRUE(write_loader_file(loader, concat(image_bytes(), adv_bytes({{2, "label"}})), true));
    const std::map<std::string, int> counts =
        count_calls(fs.work_dir(), "--once=counted " + shell_quote(dir));
    ASSERT_GT(counts.count("pwrite64"), 0u);

    int run = 0;
    for_each_failure(counts, [&](const std::string &call, int when) {
        const bytes before = read_file(loader);
        const std::string once = "run" + std::to_string(++run);
        injected_run r =
            run_with_failure(fs.work_dir(), call, when, "--once=" + once + " " + shell_quote(dir));
        SCOPED_TRACE(describe(r));
        const bytes after = read_file(loader);
        ASSERT_EQ(after.size(), LOADER_FILE_BYTES);
        const bytes image(after.begin(), after.begin() + IMAGE_BYTES);
        EXPECT_TRUE(image == image_bytes()) << "the loader image changed";
        if (r.status == 0) {
            EXPECT_TRUE(SURVIVABLE.count(call)) << "ended with 0 although a write failed";
            EXPECT_TRUE(after == concat(image_bytes(), adv_bytes({{2, "label"}, {1, once}})))
                << "ended with 0 but the ADV does not hold the change";
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(r.messages.empty()) << "failed without a message";
            EXPECT_TRUE(after == before) << "the loader file changed";
        }
        // A failed run may leave the protection lifted; the next one starts
        // from a protected file again, as installed.
        make_mutable(loader);
        ASSERT_EQ(unlink(loader.c_str()), 0);
        ASSERT_TRUE(write_loader_file(loader, after, true));
    });

    ASSERT_TRUE(fs.unmount());
    std::string out;
    EXPECT_EQ(run_command("e2fsck -fn " + shell_quote(fs.device()), &out), 0) << out;
}

// An install killed at its rename has written the boot sector that names its
// temporary file: that file is the loader the disk boots. quintaro-status
// says so (and that it boots); the next writing run, of either kind, first
// renames the file into place, so that an ADV change goes where the loader
// reads it and a later failure cannot leave the boot sector naming a file
// that is gone.
struct after_kill_case {
    const char *name;
    std::string arguments; // the next run; %D is the directory
    int status;
    std::string once; // the boot-once record the loader then reads
};

TEST(failed_writes, install_killed_at_its_rename_is_finished_by_the_next_run)
{
    const std::string long_text(300, 'x');
    const after_kill_case cases[] = {
        {"ADV-only run", "--once 'rescue single' %D", 0, "rescue single"},
        {"install that fails after it", "-i --once " + long_text + " %D", 1, "first"},
        {"install", "-i %D", 0, "first"},
    };
    for (const after_kill_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_fs fs;
        ASSERT_TRUE(make_ntfs(fs));
        const std::string dir = fs.mount_point() + "/boot";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::vector<unsigned char> fresh = fs.read_device(0, 65536);
        std::string out;
        // One boot entry, so that quintaro-status can say the disk boots.
        const std::string root = shell_quote(fs.mount_point());
        ASSERT_EQ(run_command("mkdir -p " + root + "/loader/entries && echo kernel >" + root +
                                  "/vmlinuz && " + "printf 'title A\\nlinux /vmlinuz\\n' >" + root +
                                  "/loader/entries/a.conf",
                              &out),
                  0)
            << out;
        ASSERT_EQ(run_command(shell_quote(quintaro()) + " -i --once old " + shell_quote(dir), &out),
                  0)
            << out;
        EXPECT_NE(run_command(STRACE +
                                  " -o /dev/null -e trace=rename -e inject=rename:signal=SIGKILL " +
                                  shell_quote(quintaro()) + " -i --once first " + shell_quote(dir),
                              &out),
                  0)
            << out;
        install_expect booting = ntfs_expect(fs, dir, fresh, "first");
        booting.loader_file = dir + "/mevrodi.tmp";
        booting.check_protection = false;
        for (const std::string &e : check_installation(booting).errors)
            ADD_FAILURE() << "after the kill: " << e;

        EXPECT_EQ(run_command(shell_quote(QUINTARO_STATUS_PATH) + " " + shell_quote(dir), &out), 0)
            << out;
        EXPECT_NE(out.find("installation: install interrupted; the disk boots the new loader; "
                           "the next quintaro run finishes it\n"),
                  std::string::npos)
            << out;

        std::string next = c.arguments;
        next.replace(next.find("%D"), 2, shell_quote(dir));
        EXPECT_EQ(run_command(shell_quote(quintaro()) + " " + next + " 2>&1", &out), c.status)
            << out;
        EXPECT_NE(out.find("quintaro: finished the install that was interrupted in " + dir),
                  std::string::npos)
            << out;
        struct stat st;
        EXPECT_NE(stat((dir + "/mevrodi.tmp").c_str(), &st), 0) << "the temporary file is left";
        for (const std::string &e : check_installation(ntfs_expect(fs, dir, fresh, c.once)).errors)
            ADD_FAILURE() << e;
        EXPECT_EQ(run_command(shell_quote(QUINTARO_STATUS_PATH) + " " + shell_quote(dir), &out), 0)
            << out;
        EXPECT_EQ(out.find("interrupted"), std::string::npos) << out;
    }
}

} // namespace
