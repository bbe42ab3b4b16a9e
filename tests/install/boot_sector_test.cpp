// The boot-sector probe and write on unmounted image files made by the real
// mkfs tools: each kind gets exactly its regions of sector 0 and nothing
// else changes; a failing probe leaves the image byte-identical.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/images.h"
#include "installer/discovery/fs_kind.h"
#include "installer/flow/flow.h"
#include "tests/support/scratch.h"

namespace {

// The span of the image compared before and after: covers sector 0, the ext
// superblock, the btrfs free area and the btrfs superblock.
constexpr size_t COMPARED = 128 * 1024;

struct image_file {
    scratch_dir dir;
    std::string path;
};

// Makes a sparse image of size bytes and runs mkfs on it; empty path when
// that failed (the test has then been failed with the reason).
bool make_image(image_file &img, uint64_t size, const std::string &mkfs)
{
    img.path = img.dir.path() + "/fs.img";
    std::string out;
    if (run_command("truncate -s " + std::to_string(size) + " " + shell_quote(img.path), &out) !=
            0 ||
        run_command(mkfs + " " + shell_quote(img.path), &out) != 0) {
        ADD_FAILURE() << mkfs << " failed: " << out;
        return false;
    }
    return true;
}

std::vector<unsigned char> head_of(const std::string &path)
{
    std::vector<unsigned char> data = read_file(path);
    if (data.size() > COMPARED)
        data.resize(COMPARED);
    return data;
}

// Runs check_and_write_boot_sector on the image with fs_kind set to kind;
// returns its result and the standard-error text.
int run_check(const std::string &path, int kind, std::string *err)
{
    int fd = open(path.c_str(), O_RDWR);
    EXPECT_GE(fd, 0) << path;
    fs_kind = kind;
    testing::internal::CaptureStderr();
    int result = check_and_write_boot_sector(fd, "the-device");
    *err = testing::internal::GetCapturedStderr();
    close(fd);
    fs_kind = FS_NONE;
    return result;
}

void put_bytes(const std::string &path, uint64_t offset, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, data, len, static_cast<off_t>(offset)), static_cast<ssize_t>(len));
    close(fd);
}

struct byte_range {
    size_t first, count;
};

struct write_case {
    const char *name;
    const char *tool;
    const char *mkfs;
    uint64_t size;
    int kind;
    std::vector<byte_range> written; // template regions expected on the device
};

const byte_range WHOLE_SECTOR{0, 512};

const write_case write_cases[] = {
    {"ext2", "mkfs.ext2", "mkfs.ext2 -q -F", 8u << 20, FS_EXT, {WHOLE_SECTOR}},
    {"ext4_1k", "mkfs.ext4", "mkfs.ext4 -q -F -b 1024", 8u << 20, FS_EXT, {WHOLE_SECTOR}},
    {"btrfs", "mkfs.btrfs", "mkfs.btrfs -q -f", 128u << 20, FS_BTRFS, {WHOLE_SECTOR}},
    {"fat12", "mkfs.vfat", "mkfs.vfat -F 12", 2u << 20, FS_FAT, {{0, 11}, {90, 420}}},
    {"fat16", "mkfs.vfat", "mkfs.vfat -F 16", 32u << 20, FS_FAT, {{0, 11}, {90, 420}}},
    {"fat32", "mkfs.vfat", "mkfs.vfat -F 32", 64u << 20, FS_FAT, {{0, 11}, {90, 420}}},
    {"ntfs", "mkfs.ntfs", "mkfs.ntfs -q -F -f", 8u << 20, FS_NTFS, {{0, 3}, {84, 426}}},
};

void PrintTo(const write_case &c, std::ostream *os) { *os << c.name; }

class boot_sector_write : public testing::TestWithParam<write_case> {};

TEST_P(boot_sector_write, writes_only_the_regions_of_its_kind)
{
    const write_case &c = GetParam();
    ASSERT_TRUE(require_tool(c.tool));
    image_file img;
    ASSERT_TRUE(make_image(img, c.size, c.mkfs));
    std::vector<unsigned char> expected = head_of(img.path);
    ASSERT_EQ(expected.size(), COMPARED);
    for (const byte_range &r : c.written)
        memcpy(expected.data() + r.first, boot_sector_template + r.first, r.count);

    std::string err;
    EXPECT_EQ(run_check(img.path, c.kind, &err), 0);
    EXPECT_EQ(err, "");
    std::vector<unsigned char> after = head_of(img.path);
    ASSERT_EQ(after.size(), COMPARED);
    for (size_t i = 0; i < COMPARED; ++i)
        ASSERT_EQ(after[i], expected[i]) << c.name << ": byte " << i;
    if (c.kind != FS_NTFS) {
        EXPECT_EQ(std::string(reinterpret_cast<char *>(after.data()) + 3, 8), "TARVOKEN");
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, boot_sector_write, testing::ValuesIn(write_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A probe that fails leaves the whole image as it was.
struct refuse_case {
    const char *name;
    const char *tool;
    const char *mkfs;
    uint64_t size;
    int kind;
    // Optional damage applied to the freshly made image.
    uint64_t poke_offset;
    std::vector<unsigned char> poke;
};

const refuse_case refuse_cases[] = {
    {"ext_kind_on_fat", "mkfs.vfat", "mkfs.vfat -F 16", 32u << 20, FS_EXT, 0, {}},
    {"ext_magic_broken", "mkfs.ext4", "mkfs.ext4 -q -F", 8u << 20, FS_EXT, 1080, {0x53, 0xEE}},
    {"btrfs_kind_on_ext", "mkfs.ext4", "mkfs.ext4 -q -F", 8u << 20, FS_BTRFS, 0, {}},
    {"fat_kind_on_ntfs", "mkfs.ntfs", "mkfs.ntfs -q -F -f", 8u << 20, FS_FAT, 0, {}},
    {"fat_no_type_string",
     "mkfs.vfat",
     "mkfs.vfat -F 12",
     2u << 20,
     FS_FAT,
     54,
     {'F', 'A', 'T', '1', '2', ' ', ' ', 'X'}},
    {"fat_no_reserved", "mkfs.vfat", "mkfs.vfat -F 16", 32u << 20, FS_FAT, 14, {0, 0}},
    {"fat_zero_fats", "mkfs.vfat", "mkfs.vfat -F 32", 64u << 20, FS_FAT, 16, {0}},
    {"ntfs_kind_on_fat", "mkfs.vfat", "mkfs.vfat -F 12", 2u << 20, FS_NTFS, 0, {}},
    {"ntfs_wrong_oem",
     "mkfs.ntfs",
     "mkfs.ntfs -q -F -f",
     8u << 20,
     FS_NTFS,
     3,
     {'N', 'T', 'F', 'S', ' ', ' ', ' ', '_'}},
    {"ntfs_fat_field_set", "mkfs.ntfs", "mkfs.ntfs -q -F -f", 8u << 20, FS_NTFS, 22, {1, 0}},
    {"no_kind", "mkfs.ext4", "mkfs.ext4 -q -F", 8u << 20, FS_NONE, 0, {}},
};

void PrintTo(const refuse_case &c, std::ostream *os) { *os << c.name; }

class boot_sector_refuse : public testing::TestWithParam<refuse_case> {};

TEST_P(boot_sector_refuse, writes_nothing)
{
    const refuse_case &c = GetParam();
    ASSERT_TRUE(require_tool(c.tool));
    image_file img;
    ASSERT_TRUE(make_image(img, c.size, c.mkfs));
    if (!c.poke.empty())
        put_bytes(img.path, c.poke_offset, c.poke.data(), c.poke.size());
    std::vector<unsigned char> before = read_file(img.path);

    std::string err;
    EXPECT_EQ(run_check(img.path, c.kind, &err), 1);
    EXPECT_EQ(err, "no fat, ntfs, ext2/3/4 or btrfs superblock found on the-device\n");
    EXPECT_TRUE(read_file(img.path) == before) << c.name << ": image changed";
}

INSTANTIATE_TEST_SUITE_P(kinds, boot_sector_refuse, testing::ValuesIn(refuse_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Probe corner cases that the mkfs tools do not produce on their own.
TEST(boot_sector_probe, accepts_the_other_names)
{
    ASSERT_TRUE(require_tool("mkfs.vfat"));
    ASSERT_TRUE(require_tool("mkfs.ntfs"));
    struct poke_case {
        const char *mkfs;
        uint64_t size;
        int kind;
        uint64_t offset;
        const char *bytes;
    } cases[] = {
        // FAT32 is known by its string at 82, whatever stands at 54.
        {"mkfs.vfat -F 32", 64u << 20, FS_FAT, 54, "garbage!"},
        // FAT12/16 by the string at 54 alone, the short "FAT" name included.
        {"mkfs.vfat -F 16", 32u << 20, FS_FAT, 54, "FAT     "},
        {"mkfs.ntfs -q -F -f", 8u << 20, FS_NTFS, 3, "MSWIN4.0"},
        {"mkfs.ntfs -q -F -f", 8u << 20, FS_NTFS, 3, "MSWIN4.1"},
    };
    for (const poke_case &c : cases) {
        image_file img;
        ASSERT_TRUE(make_image(img, c.size, c.mkfs));
        put_bytes(img.path, c.offset, c.bytes, 8);
        std::string err;
        EXPECT_EQ(run_check(img.path, c.kind, &err), 0) << c.mkfs << " with " << c.bytes;
        EXPECT_EQ(err, "");
    }
}

TEST(boot_sector_probe, device_too_short_for_the_probe_ends_the_run)
{
    scratch_dir dir;
    std::string path = dir.path() + "/short.img";
    std::vector<unsigned char> zeros(65536 + 100);
    ASSERT_TRUE(write_file(path, zeros.data(), zeros.size()));
    EXPECT_EXIT(
        {
            int fd = open(path.c_str(), O_RDWR);
            fs_kind = FS_BTRFS;
            check_and_write_boot_sector(fd, "short");
        },
        testing::ExitedWithCode(1), "^short read$");
}

TEST(previous_boot_sector, knows_both_names)
{
    scratch_dir dir;
    std::string path = dir.path() + "/sector.img";
    struct {
        const char *name;
        int expected;
    } cases[] = {
        {"TARVOKEN", 1}, {"QUINTARO", 1}, {"mkfs.fat", 0}, {"TARVOKE ", 0}, {"NTFS    ", 0}};
    for (const auto &c : cases) {
        std::vector<unsigned char> sector(512, 0);
        memcpy(sector.data() + 3, c.name, 8);
        ASSERT_TRUE(write_file(path, sector.data(), sector.size()));
        int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(has_previous_boot_sector(fd), c.expected) << c.name;
        close(fd);
    }
}

} // namespace
