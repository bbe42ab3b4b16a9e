// The ext reader's directory walks are bounded by what the directory has
// allocated: directories that claim gigabytes through block pointers that
// all name one block end at once as damage, and a real directory of many
// blocks is read once per lookup, its map blocks included.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ext_reader/ext_support.h"
#include "tests/support/scratch.h"

namespace {

const std::string LOOP_SCRIPT = KIT_SOURCE_DIR "/tests/support/ext-dir-loop.sh";

// The 512-byte units debugfs gives as a file's Blockcount (i_blocks).
uint64_t blockcount(const std::string &image, const std::string &path)
{
    std::string out = debugfs(image, "stat " + debugfs_path(path));
    size_t at = out.find("Blockcount: ");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no Blockcount for " << path << " in: " << out;
        return 0;
    }
    return std::stoull(out.substr(at + 12));
}

struct loop_case {
    const char *name;
    const char *size;      // what the directory claims
    const char *allocated; // i_blocks written, or "" for the real blocks
    int block;             // bytes
    int names;             // in the directory before it is made to loop
};

// Every pointer of the directory names one of its real blocks, in turn,
// through single, double and triple indirect tables: one block of 4 KiB
// (339 names and "." and ".."), or about 20 blocks of 1 KiB, each in a run
// of its own, so that a walk that remembered only its last few runs would
// go round them for ever. 16 TiB less two blocks is the most that 32-bit
// block numbers reach.
const loop_case LOOPS[] = {
    {"claims_4_GiB", "4294967296", "", 4096, 339},
    {"claims_4_GiB_and_as_much_allocated", "4294967296", "4294967295", 4096, 339},
    {"claims_16_TiB_with_large_dir", "17592186036224", "4294967295", 4096, 339},
    {"claims_two_blocks_of_one", "8192", "16", 4096, 339},
    {"goes_round_20_blocks_of_1_KiB", "4294967296", "4294967295", 1024, 1300},
};

class ext_dir_loop : public ::testing::TestWithParam<loop_case> {};

TEST_P(ext_dir_loop, lookups_and_listings_end_at_once_as_damage)
{
    for (const char *tool : {"mkfs.ext2", "debugfs", "perl"})
        ASSERT_TRUE(require_tool(tool));
    scratch_dir work;
    std::string src = work.path() + "/src", image = work.path() + "/disk.img";
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(src + "/d")), 0);
    const loop_case &c = GetParam();
    for (int i = 1; i <= c.names; ++i) {
        char name[8];
        snprintf(name, sizeof name, c.names < 1000 ? "f%03d" : "f%04d", i);
        ASSERT_TRUE(write_file(src + "/d/" + name, "", 0));
    }
    ASSERT_TRUE(make_image("mkfs.ext2 -b " + std::to_string(c.block), src, image, "8M"));
    const uint64_t real_blocks = blockcount(image, "/d") * 512 / c.block;
    std::string out;
    ASSERT_EQ(run_command("sh " + shell_quote(LOOP_SCRIPT) + " " + shell_quote(image) + " /d " +
                              GetParam().size + " " + GetParam().allocated,
                          &out),
              0)
        << out;

    ext_volume vol(image);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    fs_file dir, f;
    ASSERT_EQ(vol.open("/d", &dir), FS_OK);
    auto start = std::chrono::steady_clock::now();
    const uint64_t before = vol.disk().sectors_read();
    int r = vol.open("/d/missing", &f);
    EXPECT_EQ(r, FS_E_CORRUPT) << fs_error_text(r);
    EXPECT_STREQ(fs_error_text(r), "damaged file-system structure");
    std::vector<dir_entry> names;
    EXPECT_EQ(vol.list(dir, &names), FS_E_CORRUPT);
    EXPECT_LE(names.size(), size_t(c.names)) << "listed names of a block again";
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 0.2);
    // Both walks together: each real block once and the three tables, and
    // the lookup a block more.
    EXPECT_LE(vol.disk().sectors_read() - before, 2 * (real_blocks + 4) * (c.block / 512));
    // The rest of the file system is still read.
    EXPECT_EQ(vol.open("/lost+found", &f), FS_OK);
}

INSTANTIATE_TEST_SUITE_P(crafted, ext_dir_loop, ::testing::ValuesIn(LOOPS),
                         [](const auto &info) { return std::string(info.param.name); });

// A directory of 15,000 names (about 600 KiB in 1 KiB blocks, reaching the
// double indirect blocks, or an extent tree): a lookup of a name that is
// not there, and of the last name, reads each of its blocks once: no more
// sectors than the directory has allocated, map blocks included.
struct big_case {
    const char *name;
    const char *mkfs;
};
const big_case BIG[] = {
    {"block_map", "mkfs.ext2 -q -F -b 1024 -N 16000"},
    {"extents", "mkfs.ext4 -q -F -b 1024 -N 16000"},
};

std::string big_name(int i)
{
    char name[40];
    snprintf(name, sizeof name, "loader-entry-name-%05d.conf", i);
    return name;
}

class ext_big_dir : public ::testing::TestWithParam<big_case> {};

TEST_P(ext_big_dir, a_lookup_reads_each_directory_block_once)
{
    for (const char *tool : {"mkfs.ext4", "debugfs", "losetup", "mount"})
        ASSERT_TRUE(require_tool(tool));
    // Written through the kernel, which indexes the directory (a hashed
    // directory is scanned linearly all the same): mkfs -d takes half a
    // minute for 15,000 names in one directory.
    scratch_fs fs;
    ASSERT_TRUE(fs.make(32 << 20, GetParam().mkfs, "ext4")) << fs.last_output();
    ASSERT_EQ(mkdir((fs.mount_point() + "/big").c_str(), 0755), 0);
    const int count = 15000;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(write_file(fs.mount_point() + "/big/" + big_name(i), "", 0));
    ASSERT_TRUE(fs.unmount()) << fs.last_output();
    fs.detach();
    const std::string image = fs.image();
    const uint64_t allocated = blockcount(image, "/big");
    ASSERT_GE(allocated, 500u * 2) << "the directory should be about 536 KiB";

    ext_volume vol(image);
    ASSERT_EQ(vol.mount_result(), FS_OK);
    fs_file dir, f;
    ASSERT_EQ(vol.open("/big", &dir), FS_OK);
    struct probe {
        const char *name;
        int result;
    } probes[] = {{"absent", FS_E_NOENT}, {nullptr, FS_OK}};
    for (const probe &p : probes) {
        std::string name = p.name ? p.name : big_name(count - 1);
        SCOPED_TRACE(name);
        ASSERT_EQ(vol.open("/big", &dir), FS_OK);
        const uint64_t before = vol.disk().sectors_read();
        EXPECT_EQ(vol.get()->ops->lookup(vol.get(), &dir, name.data(), (uint32_t)name.size(), &f),
                  p.result);
        // The found name's inode takes a sector or two more.
        EXPECT_LE(vol.disk().sectors_read() - before, allocated + 2);
    }
    std::vector<dir_entry> names;
    const uint64_t before = vol.disk().sectors_read();
    ASSERT_EQ(vol.list(dir, &names), FS_OK);
    EXPECT_EQ(names.size(), size_t(count));
    EXPECT_LE(vol.disk().sectors_read() - before, allocated);
}

INSTANTIATE_TEST_SUITE_P(mkfs, ext_big_dir, ::testing::ValuesIn(BIG),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
