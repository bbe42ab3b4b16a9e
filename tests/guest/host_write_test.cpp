// What this host's kernel does with a write to a block device that ext4 or
// btrfs has mounted: it refuses it with EBUSY while reads work, and leaves
// the device unchanged. This is why such writes are tested in the guest
// (guest.smoke shows the same write succeeding there).
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct mounted_case {
    const char *name;
    uint64_t size;
    const char *mkfs;
    const char *type;
    uint64_t free_sector; // a sector the file system leaves unused
};

void check_refused(const mounted_case &c)
{
    SCOPED_TRACE(c.name);
    std::string mkfs(c.mkfs);
    ASSERT_TRUE(require_tool(mkfs.substr(0, mkfs.find(' '))));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(c.size, c.mkfs, c.type));

    const uint64_t offset = c.free_sector * 512;
    std::vector<unsigned char> before = fs.read_device(offset, 512);
    ASSERT_EQ(before.size(), 512u);

    int fd = open(fs.device().c_str(), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0) << fs.device() << ": " << strerror(errno);
    std::vector<unsigned char> pattern(512, 0xA5);
    errno = 0;
    ssize_t n = pwrite(fd, pattern.data(), pattern.size(), static_cast<off_t>(offset));
    int write_errno = errno;
    std::vector<unsigned char> read_back(512);
    ssize_t r = pread(fd, read_back.data(), read_back.size(), static_cast<off_t>(offset));
    close(fd);

    EXPECT_EQ(n, -1) << "this host accepted a write to a mounted " << c.type
                     << " device; it behaves like a stock kernel";
    EXPECT_EQ(write_errno, EBUSY) << strerror(write_errno);
    EXPECT_EQ(r, 512) << "reads of the mounted device must still work";
    EXPECT_EQ(read_back, before);
    EXPECT_EQ(fs.read_device(offset, 512), before);
}

TEST(host_mounted_write, is_refused_with_ebusy)
{
    ASSERT_TRUE(require_tool("losetup"));
    const mounted_case cases[] = {
        {"ext4", 64 << 20, "mkfs.ext4 -q -F", "ext4", 0},
        {"btrfs", 128 << 20, "mkfs.btrfs -q -f", "btrfs", 1},
    };
    for (const mounted_case &c : cases)
        check_refused(c);
}

} // namespace
