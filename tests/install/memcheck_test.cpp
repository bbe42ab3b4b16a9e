// quintaro under Valgrind's memcheck on real file systems: an install on
// NTFS (ntfs-3g), ADV-only changes (one on ntfs-3g, one refused on a loader
// file copied to ext4), a refused install on tmpfs and
// a usage error. Every run must end with its usual status, no memory error,
// every heap block freed and no descriptor of its own left open.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

namespace {

constexpr uint64_t FS_SIZE = 16u << 20;

// What memcheck found wrong in a log, one line per finding; empty when
// nothing.
std::vector<std::string> memcheck_findings(const std::string &log)
{
    std::vector<std::string> findings;
    if (log.find("ERROR SUMMARY: 0 errors") == std::string::npos)
        findings.push_back("memory errors reported");
    if (log.find("All heap blocks were freed -- no leaks are possible") == std::string::npos)
        findings.push_back("heap blocks left at exit");
    // Every descriptor still open at exit must be one the run was given.
    std::istringstream lines(log);
    std::string line;
    std::string open_line;
    while (std::getline(lines, line)) {
        if (!open_line.empty() && line.find("<inherited from parent>") == std::string::npos)
            findings.push_back("left open: " + open_line);
        open_line = line.find("Open file descriptor") != std::string::npos ? line : "";
    }
    if (!open_line.empty())
        findings.push_back("left open: " + open_line);
    return findings;
}

struct memcheck_run {
    int status = -1;
    std::string output; // quintaro's own standard error
    std::string log;    // memcheck's report
};

memcheck_run run_under_memcheck(const std::string &work_dir, const std::string &arguments)
{
    const std::string log_path = work_dir + "/memcheck.log";
    const std::string command = "valgrind --tool=memcheck --error-exitcode=99 --leak-check=full "
                                "--show-leak-kinds=all --errors-for-leak-kinds=all --track-fds=yes "
                                "--log-file=" +
                                shell_quote(log_path) + " " + shell_quote(QUINTARO_MEMCHECK_PATH) +
                                " " + arguments;
    memcheck_run run;
    run.status = run_command(command, &run.output);
    std::vector<unsigned char> log = read_file(log_path);
    run.log.assign(log.begin(), log.end());
    return run;
}

TEST(memcheck, representative_runs_free_everything_they_take)
{
    for (const char *tool : {"valgrind", "mkfs.ntfs", "ntfs-3g", "mkfs.ext4"})
        ASSERT_TRUE(require_tool(tool));

    scratch_fs ntfs;
    ASSERT_TRUE(ntfs.make(FS_SIZE, "mkfs.ntfs -q -F -f", "ntfs-3g", "permissions"));
    scratch_fs ext4;
    ASSERT_TRUE(ext4.make(FS_SIZE, "mkfs.ext4 -q -F"));
    scratch_dir tmpfs_dir;
    const std::string tmpfs = tmpfs_dir.path() + "/mnt";
    ASSERT_EQ(run_command("mkdir " + shell_quote(tmpfs) + " && mount -t tmpfs none " +
                          shell_quote(tmpfs)),
              0);
    struct unmount_tmpfs {
        std::string point;
        ~unmount_tmpfs() { run_command("umount " + shell_quote(point)); }
    } tmpfs_guard{tmpfs};

    const std::string ntfs_dir = ntfs.mount_point() + "/boot";
    const std::string ext4_dir = ext4.mount_point() + "/boot";
    ASSERT_EQ(run_command("mkdir " + shell_quote(ntfs_dir) + " " + shell_quote(ext4_dir)), 0);

    const struct {
        const char *name;
        std::string arguments;
        int status;
        std::string message;
        bool copy_loader; // the NTFS loader file copied to ext4 first
    } runs[] = {
        {"install on ntfs-3g", "-i --once 'single user' " + shell_quote(ntfs_dir), 0,
         ntfs_dir + " is device " + ntfs.device() + "\n", false},
        {"ADV-only change on ntfs-3g", "--menu-save=work " + shell_quote(ntfs_dir), 0,
         ntfs_dir + " is device " + ntfs.device() + "\n", false},
        {"ADV-only change refused on a loader file copied to ext4",
         "--menu-save=work " + shell_quote(ext4_dir), 1,
         ext4_dir + "/mevrodi.sys has moved since it was installed", true},
        {"refused install on tmpfs", "-i " + shell_quote(tmpfs), 1,
         "not a fat, ntfs, ext2/3/4 or btrfs filesystem: " + tmpfs + "\n", false},
        {"usage error", "--no-such-option " + shell_quote(ext4_dir), 64, "Unknown option", false},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.name);
        if (r.copy_loader) {
            ASSERT_EQ(run_command("cp " + shell_quote(ntfs_dir + "/mevrodi.sys") + " " +
                                  shell_quote(ext4_dir)),
                      0);
        }
        memcheck_run run = run_under_memcheck(ntfs.work_dir(), r.arguments);
        EXPECT_EQ(run.status, r.status) << run.output << run.log;
        EXPECT_NE(run.output.find(r.message), std::string::npos) << run.output;
        for (const std::string &finding : memcheck_findings(run.log))
            ADD_FAILURE() << finding << "\n" << run.log;
    }
}

} // namespace
