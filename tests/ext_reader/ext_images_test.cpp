// The ext reader on images that mkfs -d fills with the reference tree: every
// file, link and listing as debugfs reads them, reads at any offset, links
// and errors, the memory it takes and how few disk reads a big file needs.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ext_reader/ext_support.h"
#include "tests/support/scratch.h"

namespace {

// debugfs 1.47 dumps an inline file with the whole inline area, padded
// past its size, so inline images are checked against the kernel instead.
enum reference { DEBUGFS, KERNEL };

// One row stands for one mkfs command line. The name also becomes the gtest parameter name, so it
// must be unique and hold nothing but letters, digits and underscores.
struct image_case {
    const char *name;
    const char *mkfs;
    const char *kind;
    uint64_t mib;
    // Picks the formula for the disk read limit in reads_a_big_file_in_few_disk_reads; a wrong
    // value does not change what is read, just how many reads are allowed.
    bool extents;
    reference ref = DEBUGFS;
};

// gtest finds this by argument-dependent lookup and shows the row's name in failures instead of
// the raw bytes of the struct.
void PrintTo(const image_case &c, std::ostream *os) { *os << c.name; }

// Rows that leave out the last field are checked against debugfs through the member's default.
const image_case IMAGES[] = {
    {"ext2_1k", "mkfs.ext2 -b 1024", "ext2", 48, false},
    {"ext2_4k_no_filetype_128_byte_inodes", "mkfs.ext2 -b 4096 -O ^filetype -I 128", "ext2", 48,
     false},
    {"ext2_revision_0", "mkfs.ext2 -r 0 -b 1024", "ext2", 48, false},
    {"ext3_1k", "mkfs.ext3 -b 1024", "ext3", 48, false},
    {"ext3_4k", "mkfs.ext3 -b 4096", "ext3", 48, false},
    {"ext4_1k_64bit", "mkfs.ext4 -b 1024 -O 64bit", "ext4", 48, true},
    {"ext4_2k", "mkfs.ext4 -b 2048", "ext4", 48, true},
    {"ext4_4k_64bit", "mkfs.ext4 -b 4096 -O 64bit", "ext4", 48, true},
    {"ext4_4k_32bit", "mkfs.ext4 -b 4096 -O ^64bit", "ext4", 48, true},
    {"ext4_4k_block_maps", "mkfs.ext4 -b 4096 -O ^extent,^64bit", "ext4", 48, false},
    {"ext4_1k_block_maps", "mkfs.ext4 -b 1024 -O ^extent,^64bit", "ext4", 48, false},
    {"ext4_64k", "mkfs.ext4 -b 65536", "ext4", 96, true},
    {"ext4_1k_meta_bg", "mkfs.ext4 -b 1024 -O meta_bg,^resize_inode -g 1024 -N 512 -I 128", "ext4",
     48, true},
    {"ext4_1k_bigalloc", "mkfs.ext4 -b 1024 -O bigalloc -C 16384", "ext4", 48, true},
    {"ext4_4k_sparse_super2", "mkfs.ext4 -b 4096 -O sparse_super2", "ext4", 48, true},
    {"ext4_inline_data", "mkfs.ext4 -b 4096 -O inline_data", "ext4", 48, true, KERNEL},
    {"ext4_inline_data_1k_inodes", "mkfs.ext4 -b 4096 -I 1024 -O inline_data", "ext4", 48, true,
     KERNEL},
};

class ext_images : public ::testing::TestWithParam<image_case> {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on a filled
    // image. The tree has to exist before make_image, which copies it into the file that
    // create_image made.
    void SetUp() override
    {
        for (const char *tool : {"mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "debugfs"})
            ASSERT_TRUE(require_tool(tool));
        src_ = work_.path() + "/src";
        // ASSERT macros inside a helper return from the helper alone; this wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(make_tree(src_));
        ASSERT_TRUE(fs_.create_image(GetParam().mib << 20)) << fs_.last_output();
        image_ = fs_.image();
        ASSERT_TRUE(make_image(GetParam().mkfs, src_, image_, ""));
    }

    // The expected bytes come from the tree on the host, not from the image. src_ has no trailing
    // slash, so path must begin with one.
    std::vector<unsigned char> source(const std::string &path) { return read_file(src_ + path); }

    // Every file, link and listing as debugfs or the kernel reads them.
    void expect_same(ext_volume &vol)
    {
        if (GetParam().ref == DEBUGFS) {
            expect_same_as_debugfs(vol, image_);
            return;
        }
        ASSERT_TRUE(require_tool("losetup") && require_tool("mount"));
        // Both the loop device and the mount are read-only, because vol still reads the same
        // image. A read-only mount alone could still replay a journal and write to the device.
        ASSERT_TRUE(fs_.attach("-r")) << fs_.last_output();
        ASSERT_TRUE(fs_.mount("ext4", "ro")) << fs_.last_output();
        expect_same_as_mounted(vol, fs_.mount_point());
        // EXPECT rather than ASSERT, so that the loop device is detached even when the unmount
        // fails.
        EXPECT_TRUE(fs_.unmount());
        fs_.detach();
    }

    scratch_dir work_;
    scratch_fs fs_;
    std::string src_, image_;
};

TEST_P(ext_images, reads_every_file_link_and_listing_as_the_reference_does)
{
    ext_volume vol(image_);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    EXPECT_STREQ(vol.get()->kind, GetParam().kind);
    expect_same(vol);
}

TEST_P(ext_images, reads_pieces_at_any_offset)
{
    ext_volume vol(image_);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    const uint64_t bs = block_size(image_);
    for (const char *path : {"/big", "/sparse", "/sizes/s4097", "/kernel"}) {
        SCOPED_TRACE(path);
        fs_file f;
        ASSERT_EQ(vol.open(path, &f), FS_OK);
        const auto want = source(path);
        ASSERT_EQ(f.size, want.size());
        const uint64_t size = want.size();
        // The pieces begin and end on both sides of block borders. With 1 KiB blocks, {bs - 1, 2}
        // takes the last byte of block 0 and the first of block 1, and {3 * bs + 5, 10 * bs + 7}
        // runs from byte 3077 to 13324, which is 12 bytes into block 13. The later rows reach or
        // pass the end of the file.
        const struct {
            uint64_t at, len;
        } pieces[] = {{0, 0},
                      {0, 1},
                      {1, bs},
                      {bs - 1, 2},
                      {bs, bs},
                      {bs, 3 * bs},
                      {3 * bs + 5, 10 * bs + 7},
                      {size / 2, size},
                      {size - 1, 10},
                      {size, 10},
                      {size + 100, 10},
                      {(1 << 20) - 3, 200000}};
        for (const auto &p : pieces) {
            SCOPED_TRACE("at " + std::to_string(p.at) + " len " + std::to_string(p.len));
            // The extra byte serves as a guard behind the longest possible read and gives the
            // zero-length read a valid pointer.
            std::vector<unsigned char> buf(p.len + 1, 0xEE);
            int32_t got =
                vol.get()->ops->read(vol.get(), &f, p.at, buf.data(), static_cast<uint32_t>(p.len));
            // A read is cut at the end of the file and gives 0 from there on. In a file of 4097
            // bytes, the piece at 2048 asks for 4097 bytes and must return 2049. Testing p.at
            // first keeps the unsigned subtraction from wrapping.
            const uint64_t expect = p.at >= size ? 0 : std::min(p.len, size - p.at);
            // This must be fatal, since got is used below as an iterator offset and an index.
            ASSERT_EQ(got, static_cast<int32_t>(expect));
            // For the piece at size + 100, got is 0, but the start iterator would still lie
            // outside want without the min.
            EXPECT_TRUE(
                std::equal(buf.begin(), buf.begin() + got, want.begin() + std::min(p.at, size)));
            // The guard is checked right after the bytes returned, not at the end of the buffer,
            // so a short read that fills the rest of its last block is caught too.
            EXPECT_EQ(buf[got], 0xEE) << "wrote past what it read";
        }
    }
}

TEST_P(ext_images, follows_links_and_reports_errors)
{
    ext_volume vol(image_);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    fs_volume *v = vol.get();
    // The target is 5 + 100 + 7 = 112 bytes long. That exceeds the 60 bytes an inode has for a
    // short link, so without inline data the text lies in a data block.
    const std::string long_target = "/dir/" + std::string(100, 'L') + "/target";
    // The last two rows show that dirlink leads to /dir/sub. The ".." after it must therefore go
    // to /dir, the parent of the target, and not back to /links.
    const struct {
        std::string path, same_as;
    } links[] = {
        {"/links/rel", "/dir/sub/deeper/file"},
        {"/links/abs", "/big"},
        {"/links/slow", long_target},
        {"/links/chain1", "/sizes/s1"},
        {"/links/dirlink/deeper/file", "/dir/sub/deeper/file"},
        {"/links/dirlink/../sub/deeper/./file", "/dir/sub/deeper/file"},
    };
    for (const auto &l : links) {
        SCOPED_TRACE(l.path);
        fs_file f, g;
        ASSERT_EQ(vol.open(l.path, &f), FS_OK);
        ASSERT_EQ(vol.open(l.same_as, &g), FS_OK);
        // Equal ids show that both paths end at the same inode, which equal contents alone would
        // not.
        EXPECT_EQ(f.id, g.id);
        std::vector<unsigned char> got;
        ASSERT_EQ(vol.read(f, &got), FS_OK);
        EXPECT_TRUE(got == source(l.same_as));
    }

    // "/bi" and "/bigg" catch a name compare that ignores the length, and "/BIG" one that ignores
    // case. The name of 256 bytes is one longer than ext can store and counts as missing, not as a
    // separate error.
    const struct {
        std::string path;
        int code;
    } errors[] = {
        {"/missing", FS_E_NOENT},      {"/dir/many/f9999", FS_E_NOENT},
        {"/BIG", FS_E_NOENT},          {"/bi", FS_E_NOENT},
        {"/bigg", FS_E_NOENT},         {"/dir/" + std::string(256, 'n'), FS_E_NOENT},
        {"/big/x", FS_E_NOTDIR},       {"/fifo/x", FS_E_NOTDIR},
        {"/links/loop1", FS_E_LOOP},   {"/links/dangling", FS_E_NOENT},
        {"/links/abs/x", FS_E_NOTDIR},
    };
    for (const auto &e : errors) {
        SCOPED_TRACE(e.path);
        fs_file f;
        EXPECT_EQ(vol.open(e.path, &f), e.code);
    }

    fs_file root, dir, file, parent, self;
    ASSERT_EQ(v->ops->root(v, &root), FS_OK);
    ASSERT_EQ(vol.open("/dir/sub", &dir), FS_OK);
    ASSERT_EQ(vol.open("/big", &file), FS_OK);
    // Unlike vol.open, lookup takes a single name with its length and starts from a given
    // directory.
    EXPECT_EQ(v->ops->lookup(v, &dir, "..", 2, &parent), FS_OK);
    fs_file dir_parent;
    ASSERT_EQ(vol.open("/dir", &dir_parent), FS_OK);
    EXPECT_EQ(parent.id, dir_parent.id);
    EXPECT_EQ(v->ops->lookup(v, &dir, ".", 1, &self), FS_OK);
    EXPECT_EQ(self.id, dir.id);
    EXPECT_EQ(v->ops->lookup(v, &root, "", 0, &self), FS_E_NOENT);
    EXPECT_EQ(v->ops->lookup(v, &file, "x", 1, &self), FS_E_NOTDIR);
    std::vector<dir_entry> entries;
    EXPECT_EQ(vol.list(file, &entries), FS_E_NOTDIR);
    unsigned char byte;
    EXPECT_EQ(v->ops->read(v, &dir, 0, &byte, 1), FS_E_ISDIR);

    fs_file fifo;
    ASSERT_EQ(vol.open("/fifo", &fifo), FS_OK);
    EXPECT_EQ(fifo.type, FS_TYPE_OTHER);

    // readdir stops at the first non-zero result and returns it.
    int seen = 0;
    // The lambda captures nothing, so it converts to a plain function pointer and keeps its count
    // through ctx. It returns 0, 0 and then 42; a count of 3 afterwards proves that no further
    // entry was delivered.
    auto stop_at_third = [](void *ctx, const char *, uint32_t, int) {
        return ++*static_cast<int *>(ctx) == 3 ? 42 : 0;
    };
    ASSERT_EQ(vol.open("/dir/many", &dir), FS_OK);
    EXPECT_EQ(v->ops->readdir(v, &dir, stop_at_third, &seen), 42);
    EXPECT_EQ(seen, 3);
}

// Memory comes from the allocator at mount only, within three blocks, the
// descriptor window and the directory walks' 12 KiB, and a walk over the whole tree takes no more.
TEST_P(ext_images, takes_bounded_memory_at_mount_and_none_later)
{
    ext_volume vol(image_);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    const uint64_t at_mount = vol.disk().allocated();
    const uint64_t bs = block_size(image_);
    // With 1 KiB blocks the limit is 3072 + 65536 + 12288 + 2048 = 82944 bytes. The last 2048 are
    // leeway for smaller allocations.
    EXPECT_LE(at_mount, 3 * bs + 65536 + 12288 + 2048);
    expect_same(vol);
    EXPECT_EQ(vol.disk().allocated(), at_mount);
    std::cout << "[ memory   ] " << GetParam().name << ": " << at_mount << " bytes at mount\n";
}

// A 4 MiB file read in one call takes a handful of disk reads: one per
// extent (or run between indirect blocks) and the map blocks, never one per
// block.
TEST_P(ext_images, reads_a_big_file_in_few_disk_reads)
{
    ext_volume vol(image_);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    fs_file f;
    ASSERT_EQ(vol.open("/kernel", &f), FS_OK);
    const uint64_t bs = block_size(image_);
    uint64_t limit;
    if (GetParam().extents) {
        limit = extent_lines(image_, "/kernel").size() + 2;
    } else {
        // A run ends at each indirect block, which lies between the data.
        uint64_t per_leaf = bs / 4;
        // A block number takes 4 bytes, so a 1 KiB indirect block maps 256 blocks. The 4096 blocks
        // of the file then give 2 * (16 + 1) + 4 = 38 reads, and 4 KiB blocks give 2 * (1 + 1) + 4
        // = 8.
        limit = 2 * (KERNEL_SIZE / bs / per_leaf + 1) + 4;
    }
    // Sampled after the mount and the open, so the differences below cover the file read alone.
    const uint64_t calls = vol.disk().read_calls(), sectors = vol.disk().sectors_read();
    std::vector<unsigned char> got;
    ASSERT_EQ(vol.read(f, &got), FS_OK);
    EXPECT_TRUE(got == source("/kernel"));
    const uint64_t used = vol.disk().read_calls() - calls;
    EXPECT_LE(used, limit);
    // The file itself is 8192 sectors, and each allowed read may add one block. With 1 KiB block
    // maps that makes 8192 + 76 = 8268.
    EXPECT_LE(vol.disk().sectors_read() - sectors, KERNEL_SIZE / 512 + limit * bs / 512)
        << "read far more than the file";
    std::cout << "[ reads    ] " << GetParam().name << ": " << used << " disk reads for 4 MiB\n";
}

INSTANTIATE_TEST_SUITE_P(mkfs, ext_images, ::testing::ValuesIn(IMAGES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ext_mount, finds_no_ext_file_system_on_zeros)
{
    scratch_dir work;
    std::string image = work.path() + "/zeros.img";
    ASSERT_EQ(run_command("truncate -s 1M " + shell_quote(image)), 0);
    ext_volume vol(image);
    EXPECT_EQ(vol.mount_result(), FS_E_NOFS);
}

// Descriptor tables larger than the window are read a window at a time,
// with and without meta_bg: 1 KiB descriptors, eight inodes a group and
// files whose inodes lie in groups far beyond the first window.
TEST(ext_mount, reads_inodes_beyond_the_descriptor_window)
{
    for (const char *tool : {"mkfs.ext4", "debugfs"})
        ASSERT_TRUE(require_tool(tool));
    for (const char *features : {"^meta_bg,^resize_inode", "meta_bg,^resize_inode"}) {
        SCOPED_TRACE(features);
        scratch_dir work;
        std::string src = work.path() + "/src", image = work.path() + "/disk.img";
        ASSERT_EQ(run_command("mkdir -p " + shell_quote(src + "/a")), 0);
        for (int i = 0; i < 600; ++i) {
            // Sizes go from 0 for f0 to 4193 bytes for f599, and the seed differs too, so taking
            // the wrong inode shows up in size or contents.
            auto data = pattern(static_cast<size_t>(i) * 7, static_cast<uint32_t>(i));
            ASSERT_TRUE(write_file(src + "/a/f" + std::to_string(i), data.data(), data.size()));
        }
        ASSERT_TRUE(make_image(
            std::string("mkfs.ext4 -b 1024 -g 1024 -N 800 -I 128 -E desc_size=1024 -O ") + features,
            src, image, "100M"));
        ext_volume vol(image);
        ASSERT_EQ(vol.mount_result(), FS_OK);
        // A group is 1024 blocks of 1 KiB, so 100M makes about 100 groups and a table of about 100
        // KiB. That is more than this whole limit, so the table cannot be held at once.
        EXPECT_LE(vol.disk().allocated(), 3 * 1024 + 65536 + 12288 + 2048);
        fs_file last;
        ASSERT_EQ(vol.open("/a/f599", &last), FS_OK);
        // The 64 KiB window holds 64 of these descriptors. Inodes count from 1, so inode 513 is
        // the first in group 64, the first group outside the window.
        EXPECT_GT(last.id, 64u * 8u) << "the test needs an inode beyond the first window";
        expect_same_as_debugfs(vol, image);
    }
}

} // namespace
