// The ext reader on structures that only the kernel makes: hashed
// directories, fragmented files, unwritten and punched extents and extent
// trees two and three levels deep. Each image is loop-mounted, written
// through the file system, unmounted and then read by the reader and by
// debugfs.
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ext_reader/ext_support.h"
#include "tests/support/scratch.h"

namespace {

// Calls require_tool before looking at ok, so that one missing tool does not stop the others from
// being checked.
bool require_tools()
{
    bool ok = true;
    for (const char *tool : {"mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "debugfs", "losetup", "mount",
                             "umount", "filefrag"})
        ok = require_tool(tool) && ok;
    return ok;
}

// Makes and mounts a scratch file system; the caller writes into it and
// calls finish, after which fs.image() holds the final image.
bool start(scratch_fs &fs, uint64_t size, const std::string &mkfs)
{
    // The ext4 driver mounts ext2 and ext3 as well, so one type serves each mkfs command. -F keeps
    // mkfs from stopping to ask for confirmation.
    return fs.make(size, mkfs + " -q -F", "ext4");
}

// Must run before the reader or debugfs opens the image, because until the unmount the kernel may
// hold data and metadata that have not reached it. The function returns void, as ASSERT requires,
// so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop with it.
void finish(scratch_fs &fs)
{
    ASSERT_TRUE(fs.unmount()) << fs.last_output();
    fs.detach();
}

// A short write counts as a failure. Writing beyond the current end leaves a hole before at, which
// the deep tree test uses to separate its extents.
void write_at(int fd, const std::vector<unsigned char> &data, off_t at)
{
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
}

void put(const std::string &path, const std::vector<unsigned char> &data)
{
    ASSERT_TRUE(write_file(path, data.data(), data.size())) << path;
}

// Returns a value, so it cannot use ASSERT. Failures are recorded with the path, and the caller
// still compares whatever was read.
std::vector<unsigned char> read_through(ext_volume &vol, const std::string &path)
{
    fs_file f;
    std::vector<unsigned char> got;
    EXPECT_EQ(vol.open(path, &f), FS_OK) << path;
    EXPECT_EQ(vol.read(f, &got), FS_OK) << path;
    return got;
}

// ---- Hashed directories

struct htree_case {
    const char *name;
    const char *mkfs;
    int name_pad; // bytes added to every name, to need more leaf blocks
    int levels;   // index levels below the root that the case must reach
};

void PrintTo(const htree_case &c, std::ostream *os) { *os << c.name; }

class ext_htree : public ::testing::TestWithParam<htree_case> {};

TEST_P(ext_htree, lists_and_finds_every_entry_by_a_linear_scan)
{
    ASSERT_TRUE(require_tools());
    const htree_case &c = GetParam();
    scratch_fs fs;
    ASSERT_TRUE(start(fs, 64 << 20, c.mkfs));
    ASSERT_EQ(run_command("mkdir " + shell_quote(fs.mount_point() + "/h")), 0);
    for (int i = 0; i < 2000; ++i) {
        char name[32];
        snprintf(name, sizeof name, "file-%04d-", i);
        // With 120 bytes of padding a name has 130 bytes and its record 140, so a 1 KiB block
        // holds 7. The 2000 names then need over 280 leaf blocks, more than a 1 KiB index root
        // with 8-byte entries can point to, which forces a second level.
        std::string n = name + std::string(static_cast<size_t>(c.name_pad), 'p');
        // Each file holds its own name, so an entry that leads to the wrong inode gives the wrong
        // contents.
        ASSERT_NO_FATAL_FAILURE(
            put(fs.mount_point() + "/h/" + n, std::vector<unsigned char>(n.begin(), n.end())));
    }
    // Removing entries leaves empty records for the scan to pass over.
    for (int i = 0; i < 2000; i += 7) {
        // Steps of 7 remove file-0000 and keep file-0001; the two lookups at the end of the test
        // depend on this.
        char name[32];
        snprintf(name, sizeof name, "file-%04d-", i);
        ASSERT_EQ(unlink((fs.mount_point() + "/h/" + name +
                          std::string(static_cast<size_t>(c.name_pad), 'p'))
                             .c_str()),
                  0);
    }
    ASSERT_NO_FATAL_FAILURE(finish(fs));

    std::string htree = debugfs(fs.image(), "htree /h");
    int levels = -1;
    size_t at = htree.find("Indirect levels: ");
    // Without an index this would be just another plain directory, so the test stops instead of
    // passing for the wrong reason.
    ASSERT_NE(at, std::string::npos) << "no hashed index: " << htree.substr(0, 200);
    // 17 is the length of "Indirect levels: ", so atoi starts at the number. A level of 0 means
    // that the root points straight at the leaf blocks.
    levels = atoi(htree.c_str() + at + 17);
    EXPECT_GE(levels, c.levels);

    ext_volume vol(fs.image());
    ASSERT_EQ(vol.mount_result(), FS_OK);
    expect_same_as_debugfs(vol, fs.image());
    fs_file f;
    EXPECT_EQ(vol.open("/h/file-0000-" + std::string(static_cast<size_t>(c.name_pad), 'p'), &f),
              FS_E_NOENT);
    // In the padded cases this is a mere prefix of an existing name and must not match; without
    // padding it is the full name.
    EXPECT_EQ(vol.open("/h/file-0001-", &f), c.name_pad ? FS_E_NOENT : FS_OK);
}

const htree_case HTREES[] = {
    {"ext4_4k", "mkfs.ext4 -b 4096", 0, 0},
    {"ext3_4k", "mkfs.ext3 -b 4096", 0, 0},
    {"ext2_1k_two_levels", "mkfs.ext2 -b 1024", 120, 1},
    {"ext4_1k_two_levels", "mkfs.ext4 -b 1024", 120, 1},
};

INSTANTIATE_TEST_SUITE_P(kernel, ext_htree, ::testing::ValuesIn(HTREES),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Fragmented files

struct frag_case {
    const char *name;
    const char *mkfs;
    uint64_t size;
    // Must agree with -b in mkfs, since it sets the size of the files that fill the disk.
    uint32_t block;
};

void PrintTo(const frag_case &c, std::ostream *os) { *os << c.name; }

class ext_fragmented : public ::testing::TestWithParam<frag_case> {};

// The fill leaves free gaps of about two blocks between the b files, and the 1 MiB file written
// afterwards has to go into them. With 1 KiB blocks it needs 1024 blocks, so it can break into
// hundreds of pieces.
TEST_P(ext_fragmented, reads_a_file_scattered_over_the_disk)
{
    ASSERT_TRUE(require_tools());
    const frag_case &c = GetParam();
    scratch_fs fs;
    ASSERT_TRUE(start(fs, c.size, c.mkfs));
    const std::string fill = fs.mount_point() + "/fill";
    ASSERT_EQ(run_command("mkdir " + shell_quote(fill)), 0);
    // Two-block files, alternately kept and removed, until the disk is full.
    const std::vector<unsigned char> two_blocks(2 * c.block, 'f');
    int n = 0;
    // The loop ends when a write fails on the full disk; n is then the round that failed.
    for (;; ++n) {
        std::string a = fill + "/a" + std::to_string(n), b = fill + "/b" + std::to_string(n);
        if (!write_file(a, two_blocks.data(), two_blocks.size()) ||
            !write_file(b, two_blocks.data(), two_blocks.size()))
            break;
    }
    // ext4 delays allocation until write-back, so the fill has to be on disk before its files are
    // removed, or the gaps would not form.
    ASSERT_EQ(run_command("sync"), 0);
    // Goes up to and including n, as the failed round may have left a partial file. The result of
    // unlink is ignored because that last file may not exist.
    for (int i = 0; i <= n; ++i)
        unlink((fill + "/a" + std::to_string(i)).c_str());
    // With a journal, freed blocks can be reused once the transaction that freed them has
    // committed.
    ASSERT_EQ(run_command("sync"), 0);
    const auto want = pattern(1 << 20, 77);
    ASSERT_NO_FATAL_FAILURE(put(fs.mount_point() + "/scattered", want));
    // Makes the kernel choose the blocks now, so that filefrag counts real extents. It needs the
    // mounted file, so it also has to come before finish.
    ASSERT_EQ(run_command("sync"), 0);
    int extents = filefrag_extents(fs.mount_point() + "/scattered");
    EXPECT_GE(extents, 16) << "the file is not fragmented";
    ASSERT_NO_FATAL_FAILURE(finish(fs));

    ext_volume vol(fs.image());
    ASSERT_EQ(vol.mount_result(), FS_OK);
    EXPECT_TRUE(read_through(vol, "/scattered") == want);
    // Comparing debugfs with the same bytes tells a fault in the reader from an image that does
    // not hold what was written.
    EXPECT_TRUE(debugfs_cat(fs.image(), "/scattered") == want)
        << "debugfs reads the file differently";
    fs_file dir;
    ASSERT_EQ(vol.open("/fill", &dir), FS_OK);
    std::vector<dir_entry> entries;
    ASSERT_EQ(vol.list(dir, &entries), FS_OK);
    EXPECT_EQ(entries, debugfs_lists(fs.image(), {"/fill"})["/fill"]);
}

// -N gives enough inodes for the blocks to run out first: 16 MiB in files of 2 KiB is at most 8192
// files for 16384 inodes, and 32 MiB in files of 8 KiB at most 4096 for 8192.
const frag_case FRAGMENTED[] = {
    {"ext2_1k_block_map", "mkfs.ext2 -b 1024 -N 16384", 16 << 20, 1024},
    {"ext4_4k_extents", "mkfs.ext4 -b 4096 -N 8192", 32 << 20, 4096},
};

INSTANTIATE_TEST_SUITE_P(kernel, ext_fragmented, ::testing::ValuesIn(FRAGMENTED),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Unwritten extents and punched holes

TEST(ext_kernel, reads_unwritten_extents_and_punched_holes_as_zeros)
{
    ASSERT_TRUE(require_tools());
    scratch_fs fs;
    ASSERT_TRUE(start(fs, 64 << 20, "mkfs.ext4 -b 4096"));
    const std::string m = fs.mount_point();
    // Pairs a path with the bytes it must give. The list is built while the files are written and
    // checked after the unmount.
    struct expected_file {
        std::string path;
        std::vector<unsigned char> data;
    };
    std::vector<expected_file> files;

    { // Wholly unwritten.
        scoped_fd fd(open((m + "/unwritten").c_str(), O_WRONLY | O_CREAT, 0644));
        // Mode 0 also extends the file size to 1 MiB, so the whole range is readable and must give
        // zeros, whatever the blocks hold on disk.
        ASSERT_EQ(fallocate(fd.get(), 0, 0, 1 << 20), 0);
        files.push_back({"/unwritten", std::vector<unsigned char>(1 << 20, 0)});
    }
    { // Unwritten with written pieces inside, some not block-aligned.
        scoped_fd fd(open((m + "/mixed").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(fallocate(fd.get(), 0, 0, 1 << 20), 0);
        std::vector<unsigned char> want(1 << 20, 0);
        // The middle piece covers bytes 300000 to 309999, which lie in blocks 73 to 75. The parts
        // of blocks 73 and 75 outside the piece must still read as zeros.
        for (auto [at, len] :
             {std::pair<size_t, size_t>{0, 5}, {300000, 10000}, {(1 << 20) - 4096, 4096}}) {
            auto piece = pattern(len, static_cast<uint32_t>(at));
            ASSERT_NO_FATAL_FAILURE(write_at(fd.get(), piece, static_cast<off_t>(at)));
            std::copy(piece.begin(), piece.end(), want.begin() + static_cast<long>(at));
        }
        files.push_back({"/mixed", want});
    }
    { // Blocks allocated past the end of the file.
        scoped_fd fd(open((m + "/kept").c_str(), O_WRONLY | O_CREAT, 0644));
        auto data = pattern(5000, 9);
        ASSERT_NO_FATAL_FAILURE(write_at(fd.get(), data, 0));
        // The size stays 5000 although blocks are allocated up to 1 MiB, so the reader has to stop
        // at the size and not at the last extent.
        ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, 1 << 20), 0);
        files.push_back({"/kept", data});
    }
    { // Holes punched into written data, whole blocks and parts of blocks.
        scoped_fd fd(open((m + "/punched").c_str(), O_WRONLY | O_CREAT, 0644));
        auto want = pattern(2 << 20, 10);
        ASSERT_NO_FATAL_FAILURE(write_at(fd.get(), want, 0));
        // Puts the data into allocated blocks first, so that punching has to split extents on disk
        // and not just drop cached pages.
        ASSERT_EQ(fsync(fd.get()), 0);
        // The first range is exactly blocks 10 to 12. The second touches blocks 24 and 25 without
        // covering either, so both stay allocated and are zeroed in part. The third leaves the
        // last two blocks of the file as data behind a long hole.
        for (auto [at, len] : {std::pair<size_t, size_t>{40960, 12288},
                               {100000, 5000},
                               {1 << 20, (1 << 20) - 8192}}) {
            // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE.
            ASSERT_EQ(fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(at), static_cast<off_t>(len)),
                      0);
            std::fill(want.begin() + static_cast<long>(at),
                      want.begin() + static_cast<long>(at + len), 0);
        }
        files.push_back({"/punched", want});
    }
    ASSERT_NO_FATAL_FAILURE(finish(fs));

    int unwritten = 0;
    for (const auto &line : extent_lines(fs.image(), "/mixed"))
        unwritten += line.unwritten;
    // Writing blocks 0, 73 to 75 and 255 leaves two unwritten runs, 1 to 72 and 76 to 254.
    EXPECT_GE(unwritten, 2) << "the kernel wrote no unwritten extents";

    ext_volume vol(fs.image());
    ASSERT_EQ(vol.mount_result(), FS_OK);
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_TRUE(read_through(vol, f.path) == f.data);
    }
    expect_same_as_debugfs(vol, fs.image());
}

// ---- Deep extent trees

struct depth_case {
    const char *name;
    int extents; // one-block extents, a hole between each two
    int depth;
};

void PrintTo(const depth_case &c, std::ostream *os) { *os << c.name; }

class ext_deep : public ::testing::TestWithParam<depth_case> {};

TEST_P(ext_deep, walks_extent_trees_below_the_inode)
{
    ASSERT_TRUE(require_tools());
    const depth_case &c = GetParam();
    scratch_fs fs;
    ASSERT_TRUE(start(fs, 96 << 20, "mkfs.ext4 -b 1024"));
    // Blocks of 1024 bytes start every 2048 bytes, and no hole follows the last one: 40 extents
    // give 40 * 2048 - 1024 = 80896 bytes.
    std::vector<unsigned char> want(static_cast<size_t>(c.extents) * 2048 - 1024, 0);
    {
        scoped_fd fd(open((fs.mount_point() + "/deep").c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_GE(fd.get(), 0);
        auto data = pattern(want.size(), 11);
        // The unwritten block after each written one keeps neighbours from merging, so each write
        // makes an extent of its own.
        for (int i = 0; i < c.extents; ++i) {
            size_t at = static_cast<size_t>(i) * 2048;
            std::vector<unsigned char> block(data.begin() + static_cast<long>(at),
                                             data.begin() + static_cast<long>(at + 1024));
            ASSERT_NO_FATAL_FAILURE(write_at(fd.get(), block, static_cast<off_t>(at)));
            std::copy(block.begin(), block.end(), want.begin() + static_cast<long>(at));
        }
    }
    ASSERT_NO_FATAL_FAILURE(finish(fs));
    auto lines = extent_lines(fs.image(), "/deep");
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(lines.front().depth, c.depth);

    ext_volume vol(fs.image());
    ASSERT_EQ(vol.mount_result(), FS_OK);
    EXPECT_TRUE(read_through(vol, "/deep") == want);
    // Backwards, block by block: every lookup walks the tree from the top.
    fs_file f;
    ASSERT_EQ(vol.open("/deep", &f), FS_OK);
    // Pieces of 1536 bytes are one and a half blocks, so many reads start inside a block and cross
    // between data and hole. The min shortens the final piece at the start of the file, so at ends
    // at exactly 0 and never wraps.
    for (size_t at = want.size(); at > 0;) {
        size_t len = std::min<size_t>(at, 1536);
        at -= len;
        std::vector<unsigned char> piece(len);
        ASSERT_EQ(vol.get()->ops->read(vol.get(), &f, at, piece.data(), static_cast<uint32_t>(len)),
                  static_cast<int32_t>(len));
        ASSERT_TRUE(std::equal(piece.begin(), piece.end(), want.begin() + static_cast<long>(at)))
            << "at " << at;
    }
    EXPECT_TRUE(debugfs_cat(fs.image(), "/deep") == want) << "debugfs reads the file differently";
}

// The inode holds 4 entries, and a 1 KiB tree block (1024 - 12) / 12 = 84. Depth 1 thus reaches 4
// * 84 = 336 extents and depth 2 reaches 336 * 84 = 28224, so 40, 500 and 30000 extents need
// depths 1, 2 and 3. Another block size in mkfs would change these counts.
const depth_case DEPTHS[] = {
    {"depth_1", 40, 1},
    {"depth_2", 500, 2},
    {"depth_3", 30000, 3},
};

INSTANTIATE_TEST_SUITE_P(kernel, ext_deep, ::testing::ValuesIn(DEPTHS),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
