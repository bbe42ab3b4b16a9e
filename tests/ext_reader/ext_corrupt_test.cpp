// The ext reader on damaged images: crafted corruptions of the superblock,
// group descriptors, inodes, extent trees, block maps and directory entries
// give their error codes, and random damage to the metadata never makes the
// reader read or write outside its buffers or loop (the sanitizer build
// runs the same cases).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ext_reader/ext_support.h"
#include "tests/support/reader_fixtures.h"
#include "tests/support/scratch.h"

namespace {

enum base_kind { EXT4_1K, EXT2_1K, EXT4_INLINE };

// The base images: a contiguous file, files of 8 and 400 extents (trees one
// and two levels deep), a directory, a file reaching the double-indirect
// blocks of a block map and a 100-byte file (inline where it can be). With
// FILLER every data byte is that value, so that damage can aim at the rest.
const unsigned char FILLER = 0x5a;

std::vector<unsigned char> contents(size_t size, uint32_t seed, bool filler)
{
    return filler ? std::vector<unsigned char>(size, FILLER) : pattern(size, seed);
}

bool make_base(base_kind kind, const std::string &work, std::string *image, bool filler = false)
{
    std::string src = work + "/src";
    if (run_command("mkdir -p " + shell_quote(src + "/dir")) != 0)
        return false;
    auto file = contents(20000, 1, filler), big = contents(300000, 2, filler),
         small = contents(100, 4, filler);
    bool ok = write_file(src + "/file", file.data(), file.size()) &&
              write_file(src + "/small", small.data(), small.size()) &&
              write_file(src + "/big", big.data(), big.size()) &&
              write_file(src + "/dir/a", "a\n", 2) && write_file(src + "/dir/b", "b\n", 2);
    const struct {
        const char *name;
        int blocks, every;
    } sparse[] = {{"frag", 8, 4}, {"deep", 400, 2}};
    for (const auto &s : sparse) {
        scoped_fd fd(open((src + "/" + s.name).c_str(), O_WRONLY | O_CREAT, 0644));
        auto block = contents(1024, 3, filler);
        for (int i = 0; ok && i < s.blocks; ++i)
            ok = pwrite(fd.get(), block.data(), 1024, static_cast<off_t>(i) * s.every * 1024) ==
                 1024;
    }
    *image = work + "/disk.img";
    const char *mkfs = kind == EXT4_1K   ? "mkfs.ext4 -b 1024"
                       : kind == EXT2_1K ? "mkfs.ext2 -b 1024"
                                         : "mkfs.ext4 -b 1024 -O inline_data";
    return ok && make_image(mkfs, src, *image, "8M");
}

using patcher = std::function<bool(const std::string &image)>;

uint32_t image_le32(const std::string &image, uint64_t at)
{
    scoped_fd fd(open(image.c_str(), O_RDONLY));
    unsigned char b[4] = {};
    if (pread(fd.get(), b, 4, static_cast<off_t>(at)) != 4)
        ADD_FAILURE() << "cannot read the image at " << at;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

patcher superblock(uint32_t off, std::vector<unsigned char> bytes)
{
    return [=](const std::string &image) { return patch_image(image, 1024 + off, bytes); };
}

patcher superblock_bits(uint32_t off, uint32_t bits)
{
    return [=](const std::string &image) {
        return patch_image(image, 1024 + off, le32_bytes(image_le32(image, 1024 + off) | bits));
    };
}

// Group 0's descriptor, in the block after the superblock's (1 KiB blocks).
patcher group_desc(uint32_t off, std::vector<unsigned char> bytes)
{
    return [=](const std::string &image) { return patch_image(image, 2048 + off, bytes); };
}

patcher inode_field(std::string path, uint32_t off, std::vector<unsigned char> bytes)
{
    return [=](const std::string &image) {
        uint64_t at = inode_offset(image, path);
        return at && patch_image(image, at + off, bytes);
    };
}

patcher inode_bits(std::string path, uint32_t off, uint32_t bits)
{
    return [=](const std::string &image) {
        uint64_t at = inode_offset(image, path);
        return at && patch_image(image, at + off, le32_bytes(image_le32(image, at + off) | bits));
    };
}

patcher dir_block(std::string path, uint32_t off, std::vector<unsigned char> bytes)
{
    return [=](const std::string &image) {
        auto blocks = data_blocks(image, path);
        return !blocks.empty() && patch_image(image, blocks[0] * 1024 + off, bytes);
    };
}

// The first extent node of a level below the inode (level 1 is the one
// that the inode's entries point at).
uint64_t extent_node(const std::string &image, const std::string &path, int level)
{
    for (const auto &line : extent_lines(image, path))
        if (line.level == level - 1)
            return line.physical;
    ADD_FAILURE() << path << " has no extent node at level " << level;
    return 0;
}

patcher node_field(std::string path, int level, uint32_t off, std::vector<unsigned char> bytes)
{
    return [=](const std::string &image) {
        uint64_t node = extent_node(image, path, level);
        return node && patch_image(image, node * 1024 + off, bytes);
    };
}

// An index node whose first entry names the node itself.
patcher node_loop(std::string path)
{
    return [=](const std::string &image) {
        uint64_t node = extent_node(image, path, 1);
        return node &&
               patch_image(image, node * 1024 + 12 + 4, le32_bytes(static_cast<uint32_t>(node)));
    };
}

// An entry of the file's single-indirect block.
patcher indirect_entry(std::string path, uint32_t index, uint32_t value)
{
    return [=](const std::string &image) {
        uint64_t at = inode_offset(image, path);
        uint32_t ind = at ? image_le32(image, at + 40 + 12 * 4) : 0;
        return ind && patch_image(image, uint64_t{ind} * 1024 + index * 4, le32_bytes(value));
    };
}

// A field of the first extended attribute in the inode body (system.data
// in an inline file).
patcher first_xattr_field(std::string path, uint32_t off, std::vector<unsigned char> bytes)
{
    return [=](const std::string &image) {
        uint64_t at = inode_offset(image, path);
        uint32_t extra = at ? image_le32(image, at + 128) & 0xffff : 0;
        return at && patch_image(image, at + 128 + extra + 4 + off, bytes);
    };
}

enum operation { MOUNT, OPEN, READ, LIST, LOOKUP_MISSING };

struct corruption {
    const char *name;
    base_kind base;
    patcher patch;
    operation op;
    const char *path;
    int expected;
};

void PrintTo(const corruption &c, std::ostream *os) { *os << c.name; }

const uint32_t BEYOND = 0x7ffffff0;
const uint32_t IBLOCK = 40; // i_block in the inode; extent entries start 12 bytes in

const corruption CORRUPTIONS[] = {
    // Superblock.
    {"magic", EXT4_1K, superblock(56, le16_bytes(0)), MOUNT, "", FS_E_NOFS},
    {"block_size_shift_17", EXT4_1K, superblock(24, le32_bytes(7)), MOUNT, "", FS_E_CORRUPT},
    {"inode_size_100", EXT4_1K, superblock(88, le16_bytes(100)), MOUNT, "", FS_E_CORRUPT},
    {"inode_size_over_block", EXT4_1K, superblock(88, le16_bytes(2048)), MOUNT, "", FS_E_CORRUPT},
    {"inodes_per_group_0", EXT4_1K, superblock(40, le32_bytes(0)), MOUNT, "", FS_E_CORRUPT},
    {"inodes_per_group_huge", EXT4_1K, superblock(40, le32_bytes(1u << 20)), MOUNT, "",
     FS_E_CORRUPT},
    {"blocks_per_group_0", EXT4_1K, superblock(32, le32_bytes(0)), MOUNT, "", FS_E_CORRUPT},
    {"desc_size_16", EXT4_1K, superblock(0xfe, le16_bytes(16)), MOUNT, "", FS_E_CORRUPT},
    {"desc_size_96", EXT4_1K, superblock(0xfe, le16_bytes(96)), MOUNT, "", FS_E_CORRUPT},
    {"block_count_50", EXT4_1K, superblock(4, le32_bytes(50)), MOUNT, "", FS_E_CORRUPT},
    {"unknown_incompat", EXT4_1K, superblock_bits(0x60, 0x800), MOUNT, "", FS_E_UNSUPPORTED},
    {"incompat_high_bit", EXT4_1K, superblock_bits(0x60, 0x80000000u), MOUNT, "", FS_E_UNSUPPORTED},
    {"compression", EXT2_1K, superblock_bits(0x60, 0x1), MOUNT, "", FS_E_UNSUPPORTED},
    {"journal_device", EXT4_1K, superblock_bits(0x60, 0x8), MOUNT, "", FS_E_UNSUPPORTED},
    {"dirdata", EXT4_1K, superblock_bits(0x60, 0x1000), MOUNT, "", FS_E_UNSUPPORTED},
    {"inode_count_5", EXT4_1K, superblock(0, le32_bytes(5)), LIST, "/", FS_E_CORRUPT},
    // Features read as documented: the journal is not replayed, encrypted
    // files and directories are refused.
    {"journal_needs_recovery", EXT4_1K, superblock_bits(0x60, 0x4), READ, "/file", FS_OK},
    {"encrypted_file", EXT4_1K, inode_bits("/file", 32, 0x800), READ, "/file", FS_E_UNSUPPORTED},
    {"encrypted_directory", EXT4_1K, inode_bits("/dir", 32, 0x800), LIST, "/dir", FS_E_UNSUPPORTED},
    // Group descriptors and inodes.
    {"inode_table_beyond", EXT4_1K, group_desc(8, le32_bytes(BEYOND)), MOUNT, "", FS_E_CORRUPT},
    {"inode_table_high_half", EXT4_1K, group_desc(40, le32_bytes(1)), MOUNT, "", FS_E_CORRUPT},
    {"root_not_a_directory", EXT4_1K, inode_field("/", 0, le16_bytes(0x81a4)), MOUNT, "",
     FS_E_CORRUPT},
    {"file_size_past_32_bit_blocks", EXT4_1K, inode_field("/file", 108, le32_bytes(0xffffffffu)),
     OPEN, "/file", FS_E_CORRUPT},
    // Extent trees.
    {"extent_magic", EXT4_1K, inode_field("/file", IBLOCK, le16_bytes(0)), READ, "/file",
     FS_E_CORRUPT},
    {"extent_entries_over_max", EXT4_1K, inode_field("/file", IBLOCK + 2, le16_bytes(5)), READ,
     "/file", FS_E_CORRUPT},
    {"extent_max_over_inode", EXT4_1K, inode_field("/file", IBLOCK + 4, le16_bytes(5)), READ,
     "/file", FS_E_CORRUPT},
    {"extent_depth_6", EXT4_1K, inode_field("/frag", IBLOCK + 6, le16_bytes(6)), READ, "/frag",
     FS_E_CORRUPT},
    {"extent_depth_disagrees", EXT4_1K, inode_field("/frag", IBLOCK + 6, le16_bytes(2)), READ,
     "/frag", FS_E_CORRUPT},
    {"extent_beyond_fs", EXT4_1K, inode_field("/file", IBLOCK + 12 + 8, le32_bytes(BEYOND)), READ,
     "/file", FS_E_CORRUPT},
    {"extent_high_half", EXT4_1K, inode_field("/file", IBLOCK + 12 + 6, le16_bytes(1)), READ,
     "/file", FS_E_CORRUPT},
    {"extent_at_block_0", EXT4_1K, inode_field("/file", IBLOCK + 12 + 8, le32_bytes(0)), READ,
     "/file", FS_E_CORRUPT},
    {"index_child_beyond_fs", EXT4_1K, inode_field("/frag", IBLOCK + 12 + 4, le32_bytes(BEYOND)),
     READ, "/frag", FS_E_CORRUPT},
    {"leaf_magic", EXT4_1K, node_field("/frag", 1, 0, le16_bytes(0)), READ, "/frag", FS_E_CORRUPT},
    {"leaf_entries_over_max", EXT4_1K, node_field("/frag", 1, 2, le16_bytes(0xffff)), READ, "/frag",
     FS_E_CORRUPT},
    {"leaf_max_over_block", EXT4_1K, node_field("/frag", 1, 4, le16_bytes(0xfff0)), READ, "/frag",
     FS_E_CORRUPT},
    {"index_node_names_itself", EXT4_1K, node_loop("/deep"), READ, "/deep", FS_E_CORRUPT},
    // Block maps.
    {"direct_block_beyond", EXT2_1K, inode_field("/file", IBLOCK, le32_bytes(BEYOND)), READ,
     "/file", FS_E_CORRUPT},
    {"indirect_block_beyond", EXT2_1K, inode_field("/big", IBLOCK + 48, le32_bytes(BEYOND)), READ,
     "/big", FS_E_CORRUPT},
    {"double_indirect_beyond", EXT2_1K, inode_field("/big", IBLOCK + 52, le32_bytes(BEYOND)), READ,
     "/big", FS_E_CORRUPT},
    {"indirect_entry_beyond", EXT2_1K, indirect_entry("/big", 7, BEYOND), READ, "/big",
     FS_E_CORRUPT},
    // Inline data.
    {"inline_size_past_value", EXT4_INLINE, inode_field("/small", 4, le32_bytes(500)), READ,
     "/small", FS_E_CORRUPT},
    {"inline_value_past_inode", EXT4_INLINE, first_xattr_field("/small", 2, le16_bytes(0xfff0)),
     READ, "/small", FS_E_CORRUPT},
    {"inline_value_size_past_inode", EXT4_INLINE,
     first_xattr_field("/small", 8, le32_bytes(0x10000)), READ, "/small", FS_E_CORRUPT},
    {"inline_value_in_an_inode", EXT4_INLINE, first_xattr_field("/small", 4, le32_bytes(12)), READ,
     "/small", FS_E_CORRUPT},
    {"inline_directory_entry_past_i_block", EXT4_INLINE,
     inode_field("/dir", IBLOCK + 4 + 4, le16_bytes(60)), LIST, "/dir", FS_E_CORRUPT},
    // Directory entries.
    {"rec_len_0", EXT4_1K, dir_block("/dir", 4, le16_bytes(0)), LIST, "/dir", FS_E_CORRUPT},
    {"rec_len_0_lookup", EXT4_1K, dir_block("/dir", 4, le16_bytes(0)), LOOKUP_MISSING, "/dir",
     FS_E_CORRUPT},
    {"rec_len_unaligned", EXT2_1K, dir_block("/dir", 4, le16_bytes(13)), LIST, "/dir",
     FS_E_CORRUPT},
    {"rec_len_past_block", EXT4_1K, dir_block("/dir", 4, le16_bytes(1036)), LIST, "/dir",
     FS_E_CORRUPT},
    {"rec_len_leaves_4_bytes", EXT4_1K, dir_block("/dir", 4, le16_bytes(1020)), LIST, "/dir",
     FS_E_CORRUPT},
    {"name_past_record", EXT2_1K, dir_block("/dir", 6, {200}), LIST, "/dir", FS_E_CORRUPT},
    {"entry_inode_beyond_count", EXT4_1K, dir_block("/dir", 0, le32_bytes(0x00ffffff)), LIST,
     "/dir", FS_E_CORRUPT},
};

// The operation's result on an image: the mount's result for MOUNT.
int run(const corruption &c, const std::string &image)
{
    ext_volume vol(image);
    if (c.op == MOUNT || vol.mount_result() != FS_OK)
        return vol.mount_result();
    fs_file f;
    std::vector<unsigned char> data;
    std::vector<dir_entry> entries;
    int r = vol.open(c.op == LOOKUP_MISSING ? std::string(c.path) + "/no-such-name" : c.path, &f);
    if (r != FS_OK || c.op == OPEN || c.op == LOOKUP_MISSING)
        return r;
    return c.op == READ ? vol.read(f, &data) : vol.list(f, &entries);
}

class ext_corrupt : public ::testing::TestWithParam<corruption> {};

TEST_P(ext_corrupt, gives_its_result_and_stays_inside_its_buffers)
{
    for (const char *tool : {"mkfs.ext2", "mkfs.ext4", "debugfs"})
        ASSERT_TRUE(require_tool(tool));
    const corruption &c = GetParam();
    scratch_dir work;
    std::string image;
    ASSERT_TRUE(make_base(c.base, work.path(), &image));
    ASSERT_EQ(run(c, image), c.op == LOOKUP_MISSING ? FS_E_NOENT : FS_OK) << "fails undamaged";
    ASSERT_TRUE(c.patch(image)) << "cannot apply the corruption";
    EXPECT_EQ(run(c, image), c.expected);
}

INSTANTIATE_TEST_SUITE_P(crafted, ext_corrupt, ::testing::ValuesIn(CORRUPTIONS),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Random damage

bool known_result(int64_t r, uint64_t len)
{
    return (r >= FS_E_NAMETOOLONG && r <= 0) || (r > 0 && static_cast<uint64_t>(r) <= len);
}

// Lists, looks up and reads everything reachable, to a bounded depth and
// breadth and at most budget entries; every result must be a count or a
// known error.
void walk(fs_volume *v, const fs_file &dir, int depth, int &budget, std::vector<unsigned char> &buf)
{
    std::vector<dir_entry> entries;
    auto add = [](void *ctx, const char *name, uint32_t len, int type) {
        auto *list = static_cast<std::vector<dir_entry> *>(ctx);
        list->push_back({std::string(name, len), type});
        return list->size() >= 64 ? 1 : 0;
    };
    int r = v->ops->readdir(v, &dir, add, &entries);
    ASSERT_TRUE(known_result(r, 1)) << r;
    for (const auto &e : entries) {
        if (--budget < 0)
            return;
        fs_file f;
        r = v->ops->lookup(v, &dir, e.name.data(), static_cast<uint32_t>(e.name.size()), &f);
        ASSERT_TRUE(known_result(r, 0)) << r;
        if (r < 0)
            continue;
        if (f.type == FS_TYPE_DIR) {
            if (depth < 4)
                walk(v, f, depth + 1, budget, buf);
            continue;
        }
        for (uint64_t at : {uint64_t{0}, f.size / 2, f.size - 1}) {
            int32_t got = v->ops->read(v, &f, at, buf.data(), static_cast<uint32_t>(buf.size()));
            ASSERT_TRUE(known_result(got, buf.size())) << got;
        }
    }
}

class ext_damage : public ::testing::TestWithParam<base_kind> {};

TEST_P(ext_damage, random_metadata_damage_gives_errors_not_crashes)
{
    for (const char *tool : {"mkfs.ext2", "mkfs.ext4", "debugfs"})
        ASSERT_TRUE(require_tool(tool));
    scratch_dir work;
    std::string image;
    ASSERT_TRUE(make_base(GetParam(), work.path(), &image, true));
    const auto pristine = read_file(image);
    // Damage lands on or next to metadata bytes in use: neither zero nor the
    // files' filler.
    std::vector<size_t> used;
    for (size_t i = 1024; i < pristine.size(); ++i)
        if (pristine[i] && pristine[i] != FILLER)
            used.push_back(i);
    ASSERT_FALSE(used.empty());

    std::mt19937 gen(20240601u + static_cast<unsigned>(GetParam()));
    std::vector<unsigned char> buf(70000);
    int mounted = 0;
    auto bytes = pristine;
    for (int round = 0; round < 20000; ++round) {
        std::vector<size_t> changed;
        int changes = 1 + static_cast<int>(gen() % 6);
        for (int i = 0; i < changes; ++i) {
            size_t at = used[gen() % used.size()] + gen() % 33 - 16;
            if (at < bytes.size()) {
                bytes[at] = static_cast<unsigned char>(gen());
                changed.push_back(at);
            }
        }
        struct restore {
            std::vector<unsigned char> &bytes;
            const std::vector<unsigned char> &pristine;
            const std::vector<size_t> &changed;
            ~restore()
            {
                for (size_t at : changed)
                    bytes[at] = pristine[at];
            }
        } undo{bytes, pristine, changed};
        reader_fixtures::memory_disk disk(bytes);
        fs_volume v{};
        int r = ext_mount(&v, disk.disk());
        ASSERT_TRUE(known_result(r, 0)) << r;
        if (r < 0)
            continue;
        ++mounted;
        fs_file root;
        if (v.ops->root(&v, &root) != FS_OK)
            continue;
        SCOPED_TRACE("round " + std::to_string(round));
        int budget = 200;
        ASSERT_NO_FATAL_FAILURE(walk(&v, root, 0, budget, buf));
    }
    EXPECT_GT(mounted, 5000) << "too few damaged images mounted to test the rest";
}

const char *const BASE_NAMES[] = {"ext4_1k", "ext2_1k", "ext4_inline"};

INSTANTIATE_TEST_SUITE_P(random, ext_damage, ::testing::Values(EXT4_1K, EXT2_1K, EXT4_INLINE),
                         [](const auto &info) { return std::string(BASE_NAMES[info.param]); });

} // namespace
