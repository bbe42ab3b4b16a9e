/*
 * Tests positioned reads and writes that must finish in full or end the process, and the
 * protection put on a loader file. Wrappers around pread64 and pwrite64 share a few globals that a
 * test arms just before a transfer and switches off right after, so that its helper calls run
 * untouched and uncounted. Transfers expected to fail run in a child process, because they end the
 * process they run in. The attribute test works on a mounted ext4 and sets the global fs_kind
 * before each pair of set and clear calls.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/discovery/fs_kind.h"
#include "installer/io/io.h"
#include "tests/support/scratch.h"

// Fault injection around the real positioned calls: when armed, the first
// call fails with EINTR before moving anything, and every later call moves
// at most split_size bytes, as a kernel may do.
namespace {
bool inject = false;
bool interrupt_next = false;
size_t split_size = 7;
// Counts wrapped calls made while armed, the interrupted one included.
int calls = 0;
} // namespace

// The __real_ and __wrap_ prefixes are those of the GNU linker's --wrap option, so the test must
// be linked with it for both pread64 and pwrite64. C linkage keeps the names exactly as the linker
// expects them.
extern "C" ssize_t __real_pread64(int, void *, size_t, off64_t);
extern "C" ssize_t __real_pwrite64(int, const void *, size_t, off64_t);

extern "C" ssize_t __wrap_pread64(int fd, void *buf, size_t count, off64_t offset)
{
    if (!inject)
        return __real_pread64(fd, buf, count, offset);
    ++calls;
    if (interrupt_next) {
        interrupt_next = false;
        errno = EINTR;
        return -1;
    }
    return __real_pread64(fd, buf, count < split_size ? count : split_size, offset);
}

extern "C" ssize_t __wrap_pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
    if (!inject)
        return __real_pwrite64(fd, buf, count, offset);
    ++calls;
    if (interrupt_next) {
        interrupt_next = false;
        errno = EINTR;
        return -1;
    }
    return __real_pwrite64(fd, buf, count < split_size ? count : split_size, offset);
}

namespace {

// Resets all four globals together, so nothing carries over from an earlier transfer. The caller
// must clear inject itself once the transfer is done.
void arm(size_t split)
{
    inject = true;
    interrupt_next = true;
    split_size = split;
    calls = 0;
}

// Each byte depends only on its index and the seed, so a shorter pattern is a prefix of a longer
// one with the same seed. With seed 3 the bytes start 1, 67, 132. The sequence repeats only after
// 512 bytes, so data displaced by less than that shows up in a comparison.
std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 131 + seed) >> 1);
    return v;
}

} // namespace

TEST(RawIo, SplitAndInterruptedTransfersCompleteInPlace)
{
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/data";
    std::vector<unsigned char> old_data = pattern(8192, 3);
    ASSERT_TRUE(write_file(path, old_data.data(), old_data.size()));
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A position other than 0 lets the last check notice a transfer that used or moved the
    // descriptor's offset.
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);

    // 1000 bytes at 3001, in pieces of 7 after one interrupted call.
    std::vector<unsigned char> data = pattern(1000, 77);
    arm(7);
    EXPECT_EQ(write_full(fd, data.data(), data.size(), 3001), 1000u);
    // One interrupted call plus 1000 / 7 rounded up: 1 + 143 = 144.
    EXPECT_EQ(calls, 1 + (1000 + 6) / 7);
    inject = false;

    std::vector<unsigned char> expected = old_data;
    memcpy(expected.data() + 3001, data.data(), data.size());
    EXPECT_EQ(read_file(path), expected);

    // Read it back the same way, from a little before to a little after.
    std::vector<unsigned char> got(1010, 0xEE);
    arm(13);
    EXPECT_EQ(read_full(fd, got.data(), got.size(), 2996), 1010u);
    // 1010 / 13 rounded up is 78, plus the interrupted call makes 79. The range 2996 to 4005 takes
    // in five bytes of old data on each side of the written block.
    EXPECT_EQ(calls, 1 + (1010 + 12) / 13);
    inject = false;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + 2996));

    // A count of 0 makes no call at all.
    arm(7);
    EXPECT_EQ(read_full(fd, got.data(), 0, 0), 0u);
    EXPECT_EQ(write_full(fd, got.data(), 0, 0), 0u);
    EXPECT_EQ(calls, 0);
    inject = false;

    // The descriptor's own position was never moved.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 100);
    close(fd);
}

namespace {

struct ended {
    int status = -1; // -1: not exited, -2: the call returned
    std::string err;
};

// Runs body in a child whose standard error is captured; a body that
// returns counts as a failure to end the run.
ended run_to_end(const std::function<void()> &body)
{
    // The report is "returned" only if body came back; a body that exits the child never reaches
    // that line, and its exit status is used instead.
    child_result r = run_in_child([&body] {
        body();
        return std::string("returned");
    });
    ended e;
    e.status = r.report == "returned" ? -2 : r.exit_status;
    e.err = r.stderr_text;
    return e;
}

} // namespace

// Failed and short transfers end the run with the bare text and status 1.
TEST(RawIo, FailedTransfersEndTheRun)
{
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.path() + "/short";
    std::vector<unsigned char> contents = pattern(65536 + 100, 9);
    ASSERT_TRUE(write_file(path, contents.data(), contents.size()));
    std::string limited = dir.path() + "/limited";
    ASSERT_TRUE(write_file(limited, "", 0));
    // A loop device that ends 512 bytes after byte 65536.
    ASSERT_TRUE(require_tool("losetup"));
    scratch_fs disk;
    ASSERT_TRUE(disk.create_image(65536 + 512)) << disk.last_output();
    ASSERT_TRUE(disk.attach()) << disk.last_output();
    const std::string device = disk.device();

    // The bodies capture by reference and open their own descriptors inside the child, so these
    // and the changed limits below vanish with it.
    struct failure_case {
        const char *name;
        std::function<void()> body;
        std::string err;
    } cases[] = {
        {"555 bytes at 65536 of a file that ends 100 bytes later",
         [&] {
             int fd = open(path.c_str(), O_RDONLY);
             unsigned char buf[555];
             read_full(fd, buf, sizeof buf, 65536);
         },
         "short read"},
        {"555 bytes at 65536 of a device that ends 512 bytes later",
         [&] {
             int fd = open(device.c_str(), O_RDONLY);
             unsigned char buf[555];
             read_full(fd, buf, sizeof buf, 65536);
         },
         "short read"},
        {"write past the end of a device",
         [&] {
             int fd = open(device.c_str(), O_WRONLY);
             std::vector<unsigned char> data = pattern(555, 1);
             // The first 512 bytes fit; the remaining 43 have no room on the device, which gives
             // ENOSPC.
             write_full(fd, data.data(), data.size(), 65536);
         },
         strerror(ENOSPC)},
        {"read at the very end",
         [&] {
             int fd = open(path.c_str(), O_RDONLY);
             unsigned char buf[1];
             // The offset equals the file size, so the first call already returns 0.
             read_full(fd, buf, 1, 65536 + 100);
         },
         "short read"},
        {"write on a read-only descriptor",
         [&] {
             int fd = open(path.c_str(), O_RDONLY);
             write_full(fd, "x", 1, 0);
         },
         strerror(EBADF)},
        {"read from a directory",
         [&] {
             int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
             unsigned char buf[16];
             read_full(fd, buf, sizeof buf, 0);
         },
         strerror(EISDIR)},
        {"read at a negative offset",
         [&] {
             int fd = open(path.c_str(), O_RDONLY);
             unsigned char buf[16];
             read_full(fd, buf, sizeof buf, -512);
         },
         strerror(EINVAL)},
        {"write that crosses the file-size limit",
         [&] {
             // The first call writes up to the limit, the next one fails.
             signal(SIGXFSZ, SIG_IGN);
             // With SIGXFSZ ignored, crossing the limit makes the write fail with EFBIG instead of
             // killing the child. Of the 10000 bytes, 4096 are written before that.
             struct rlimit lim = {4096, 4096};
             setrlimit(RLIMIT_FSIZE, &lim);
             int fd = open(limited.c_str(), O_WRONLY);
             std::vector<unsigned char> data = pattern(10000, 5);
             write_full(fd, data.data(), data.size(), 0);
         },
         strerror(EFBIG)},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.name);
        ended e = run_to_end(c.body);
        EXPECT_EQ(e.status, 1);
        EXPECT_EQ(e.err, c.err);
    }
    // The partial write stays as far as it got.
    EXPECT_EQ(read_file(limited), pattern(4096, 5));
}

namespace {

bool is_immutable(const std::string &path)
{
    std::string out;
    if (run_command("lsattr -d " + shell_quote(path), &out) != 0) {
        ADD_FAILURE() << "lsattr failed: " << out;
        return false;
    }
    // Only the flags before the first space are searched, since the path that follows may contain
    // an "i" of its own.
    std::string flags = out.substr(0, out.find(' '));
    return flags.find('i') != std::string::npos;
}

} // namespace

// The protection on real files of a loop-mounted ext4, by owner and by the
// file-system kind the installer believes it is on.
TEST(LoaderAttributes, ModesAndImmutableFlagOnExt4)
{
    for (const char *tool : {"losetup", "mkfs.ext4", "mount", "umount", "lsattr"})
        ASSERT_TRUE(require_tool(tool));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(32 << 20, "mkfs.ext4 -q -F"));

    struct attribute_case {
        mode_t mode;
        uid_t owner;
        int kind;
        mode_t mode_after_set;
        bool immutable_after_set;
        // The expected modes follow one rule: setting keeps only the read bits, clearing adds 0200
        // to what is left. So 0755 becomes 0444 and then 0644, not 0755 again, and 0000 ends as
        // 0200. In the table the immutable flag is expected only for owner 0 together with FS_EXT.
        mode_t mode_after_clear;
    } cases[] = {
        {0644, 0, FS_EXT, 0444, true, 0644},     {0755, 0, FS_EXT, 0444, true, 0644},
        {0600, 0, FS_EXT, 0400, true, 0600},     {0444, 0, FS_EXT, 0444, true, 0644},
        {06775, 0, FS_EXT, 0444, true, 0644},    {0000, 0, FS_EXT, 0000, true, 0200},
        {0644, 1000, FS_EXT, 0444, false, 0644}, {0644, 0, FS_BTRFS, 0444, false, 0644},
        {0600, 0, FS_NTFS, 0400, false, 0600},
    };
    int n = 0;
    for (const attribute_case &c : cases) {
        std::string path = fs.mount_point() + "/loader" + std::to_string(n++);
        SCOPED_TRACE(path + " mode " + std::to_string(c.mode) + " owner " +
                     std::to_string(c.owner) + " kind " + std::to_string(c.kind));
        scoped_fd guard(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        int fd = guard.get();
        ASSERT_GE(fd, 0);
        // The owner is changed before the mode because chown can drop the set-user-ID and
        // set-group-ID bits that the 06775 case needs. fchmod then sets the exact mode, whatever
        // the umask did at creation.
        ASSERT_EQ(fchown(fd, c.owner, 0), 0);
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        fs_kind = c.kind;

        set_loader_attributes(fd);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after_set);
        EXPECT_EQ(is_immutable(path), c.immutable_after_set);
        if (c.immutable_after_set) {
            // Mode 0444 alone would not stop root from opening the file for writing, so this
            // failure shows the immutable flag at work. The descriptor opened earlier remains
            // usable for the clear call.
            scoped_fd writer(open(path.c_str(), O_WRONLY));
            EXPECT_EQ(writer.get(), -1) << "immutable file opened for writing";
        }

        clear_loader_attributes(fd);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after_clear);
        EXPECT_FALSE(is_immutable(path));
    }
    // fs_kind is global to the process, so it is put back for whatever runs next.
    fs_kind = FS_NONE;
}
