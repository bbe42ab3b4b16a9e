// The loader file's sector map on real file systems, checked against the
// inode's block map as debugfs reads it from the disk and against the device
// itself: the listed sectors, read from the loop device, must reassemble the
// file's bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/patch/patch.h"
#include "tests/patch/patch_test_support.h"
#include "tests/support/scratch.h"

namespace {

constexpr size_t LOADER_FILE_BYTES = 37888;
constexpr int COUNT = LOADER_FILE_SECTORS;

// Creates path with the given bytes the way the installer writes its loader
// file, and returns the still open descriptor (or -1).
int write_loader_file(const std::string &path, const std::vector<unsigned char> &data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0444);
    if (fd < 0)
        return -1;
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fills the file system with one-block files, then removes every other one,
// so that a new file can only go into one-block holes. ext4 holds back a
// pool of clusters for metadata while the file system is full and lends it
// out again once space is freed; that pool would give the new file one
// contiguous run, so it is switched off for this device first.
bool fragment_free_space(const std::string &dir, const std::string &device, unsigned block_size)
{
    std::string pool =
        "/sys/fs/ext4/" + device.substr(device.rfind('/') + 1) + "/reserved_clusters";
    if (access(pool.c_str(), F_OK) == 0 && !write_file(pool, "0\n", 2))
        return false;
    std::vector<unsigned char> block(block_size, 0x5A);
    std::vector<std::string> names;
    // ext4 may say "full" while it still holds blocks back for a journal
    // commit or a preallocation, which would leave a free run behind for
    // the file: the fill ends only after three failures in a row, each
    // after a sync.
    for (int i = 0, failures = 0; failures < 3; ++i) {
        std::string name = dir + "/fill" + std::to_string(i);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool full = fd < 0;
        if (fd >= 0) {
            full = write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size());
            full = fsync(fd) != 0 || full;
            close(fd);
        }
        if (full) {
            unlink(name.c_str());
            sync();
            ++failures;
            continue;
        }
        failures = 0;
        names.push_back(name);
    }
    sync();
    for (size_t i = 0; i < names.size(); i += 2)
        unlink(names[i].c_str());
    sync();
    return names.size() > 40;
}

int count_runs(const std::vector<uint64_t> &s)
{
    int runs = s.empty() ? 0 : 1;
    for (size_t i = 1; i < s.size(); ++i)
        runs += s[i] != s[i - 1] + 1;
    return runs;
}

struct map_case {
    const char *name;
    const char *mkfs;
    unsigned block_size;
    uint64_t fs_bytes;
    bool fragmented;
};

void PrintTo(const map_case &c, std::ostream *os) { *os << c.name; }

class SectorMap : public testing::TestWithParam<map_case> {};

TEST_P(SectorMap, ListsTheSectorsThatHoldTheFile)
{
    const map_case &c = GetParam();
    for (const char *tool : {"losetup", "mount", "umount", "debugfs"})
        ASSERT_TRUE(require_tool(tool));
    std::string mkfs = std::string(c.mkfs) + " -q -F -m 0 -b " + std::to_string(c.block_size);
    if (c.fragmented)
        mkfs += " -N 16384";
    scratch_fs fs;
    ASSERT_TRUE(fs.make(c.fs_bytes, mkfs));
    if (c.fragmented) {
        ASSERT_TRUE(fragment_free_space(fs.mount_point(), fs.device(), c.block_size));
    }

    std::vector<unsigned char> data = pattern_bytes(LOADER_FILE_BYTES, c.block_size);
    const std::string file = fs.mount_point() + "/mevrodi.sys";
    std::vector<uint64_t> by_extents(COUNT, 1), sectors(COUNT, 1);
    int extent_result = -1, map_result = -1;
    // ext4 can still find a free run after the fill (space it held back
    // for a preallocation): keep that run taken and write the file again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        scoped_fd fd(write_loader_file(file, data));
        ASSERT_GE(fd.get(), 0) << strerror(errno);
        extent_result = fiemap_file_sectors(fd.get(), by_extents.data(), COUNT);
        map_result = map_file_sectors(fd.get(), sectors.data(), COUNT);
        fd.reset();
        if (!c.fragmented || map_result != 0 || count_runs(sectors) >= 3)
            break;
        std::string taken = fs.mount_point() + "/taken" + std::to_string(attempt);
        ASSERT_EQ(rename(file.c_str(), taken.c_str()), 0) << strerror(errno);
    }
    EXPECT_EQ(extent_result, 0) << "the extent map works on ext";
    ASSERT_EQ(map_result, 0) << strerror(errno);
    EXPECT_EQ(by_extents, sectors);
    if (c.fragmented) {
        EXPECT_GE(count_runs(sectors), 3) << "the file did not come out fragmented";
    }

    std::vector<unsigned char> from_device;
    ASSERT_TRUE(read_device_sectors(fs.device(), sectors, &from_device));
    from_device.resize(LOADER_FILE_BYTES);
    EXPECT_TRUE(from_device == data) << "device sectors do not reassemble the file";

    ASSERT_TRUE(fs.unmount());
    EXPECT_EQ(debugfs_file_sectors(fs.device(), "/mevrodi.sys", c.block_size, COUNT), sectors);
}

INSTANTIATE_TEST_SUITE_P(
    ExtFileSystems, SectorMap,
    testing::Values(map_case{"ext2_1024", "mkfs.ext2", 1024, 32 << 20, false},
                    map_case{"ext2_2048", "mkfs.ext2", 2048, 32 << 20, false},
                    map_case{"ext2_4096", "mkfs.ext2", 4096, 32 << 20, false},
                    map_case{"ext4_1024", "mkfs.ext4", 1024, 32 << 20, false},
                    map_case{"ext4_2048", "mkfs.ext4", 2048, 32 << 20, false},
                    map_case{"ext4_4096", "mkfs.ext4", 4096, 32 << 20, false},
                    map_case{"ext2_1024_fragmented", "mkfs.ext2", 1024, 8 << 20, true},
                    map_case{"ext4_4096_fragmented", "mkfs.ext4", 4096, 16 << 20, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ntfs-3g (FUSE) has no extent map: the list comes from FIGETBSZ + FIBMAP.
// ntfs-3g reports 4 KiB blocks whatever the cluster size and answers FIBMAP
// with block 0 for clusters below that; such a volume must fail the map
// rather than name sector 0 for the loader.
TEST(SectorMapFallback, BlockMapDeliversTheListOnNtfs)
{
    for (const char *tool : {"losetup", "mkfs.ntfs", "ntfs-3g", "umount"})
        ASSERT_TRUE(require_tool(tool));
    struct {
        unsigned cluster_size;
        bool maps;
    } cases[] = {{4096, true}, {1024, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE("cluster size " + std::to_string(c.cluster_size));
        scratch_fs fs;
        ASSERT_TRUE(fs.make(32 << 20, "mkfs.ntfs -q -Q -F -c " + std::to_string(c.cluster_size),
                            "ntfs-3g"));

        std::vector<unsigned char> data = pattern_bytes(LOADER_FILE_BYTES, 77);
        scoped_fd fd(write_loader_file(fs.mount_point() + "/mevrodi.sys", data));
        ASSERT_GE(fd.get(), 0) << strerror(errno);
        ASSERT_EQ(fsync(fd.get()), 0);
        std::vector<uint64_t> sectors(COUNT, 0);
        EXPECT_EQ(fiemap_file_sectors(fd.get(), sectors.data(), COUNT), -1);
        errno = 0;
        int result = map_file_sectors(fd.get(), sectors.data(), COUNT);
        int error = errno;
        fd.reset();
        if (!c.maps) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, ENODATA);
            continue;
        }
        ASSERT_EQ(result, 0) << strerror(error);

        std::vector<unsigned char> from_device;
        ASSERT_TRUE(read_device_sectors(fs.device(), sectors, &from_device));
        from_device.resize(LOADER_FILE_BYTES);
        EXPECT_TRUE(from_device == data) << "device sectors do not reassemble the file";
    }
}

// Sectors the file system has not placed anywhere must not come back as
// sector 0: the boot code would read the boot sector in their place.
TEST(SectorMapFallback, UnplacedSectorsFailTheMap)
{
    for (const char *tool : {"losetup", "mkfs.ext4", "umount"})
        ASSERT_TRUE(require_tool(tool));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(32 << 20, "mkfs.ext4 -q -F -b 4096"));

    struct {
        const char *name;
        bool preallocate;  // fallocate'd, never written: unwritten extents
        size_t written;    // bytes of data at the start, the rest a hole
        int extent_result; // of the extent method alone, 1 = not checked
    } cases[] = {
        {"preallocated", true, 0, -1},
        {"sparse", false, 0, -1},
        {"hole_at_the_end", false, 8192, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = fs.mount_point() + "/" + c.name;
        scoped_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        ASSERT_GE(fd.get(), 0);
        std::vector<unsigned char> data = pattern_bytes(c.written, 5);
        ASSERT_EQ(write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        if (c.preallocate) {
            ASSERT_EQ(fallocate(fd.get(), 0, 0, LOADER_FILE_BYTES), 0) << strerror(errno);
        } else {
            ASSERT_EQ(ftruncate(fd.get(), LOADER_FILE_BYTES), 0);
        }
        std::vector<uint64_t> sectors(COUNT, 0);
        if (c.extent_result != 1) {
            EXPECT_EQ(fiemap_file_sectors(fd.get(), sectors.data(), COUNT), c.extent_result);
        }
        errno = 0;
        EXPECT_EQ(map_file_sectors(fd.get(), sectors.data(), COUNT), -1);
        EXPECT_EQ(errno, ENODATA);
    }
}

} // namespace
