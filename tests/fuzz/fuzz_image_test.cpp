// The fuzz inputs' image form and the mutator's repairs, on images made by
// mkfs: packing keeps every byte, and after a change in the free space of
// every btrfs tree block or at the sector ends of every NTFS record, the
// readers refuse the image until fix_up has put checksums and fix-ups
// right, and then read it as before. A repair that went wrong would leave
// the fuzzers stopping at the first check.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_image.h"
#include "tests/support/reader_fixtures.h"
#include "tests/support/scratch.h"

namespace {

using fuzz_image::SECTOR;
using fuzz_image::sparse;
using reader_fixtures::bytes;

std::vector<uint8_t> raw_of(const std::string &path)
{
    std::vector<unsigned char> data = read_file(path);
    return std::vector<uint8_t>(data.begin(), data.end());
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The file at path through one reader, or the reader's error as text.
std::string read_through(const sparse &image, fs_mount_fn mount, const std::string &path)
{
    fuzz_image::fuzz_disk disk(image);
    fs_volume v{};
    int r = mount(&v, disk.disk());
    if (r != FS_OK)
        return std::string("mount: ") + fs_error_text(r);
    std::vector<unsigned char> data;
    r = read_path(&v, path, &data);
    if (r != FS_OK)
        return std::string("read: ") + fs_error_text(r);
    return std::string(data.begin(), data.end());
}

// Packs and unpacks the image, and checks that nothing changed.
sparse round_trip(const std::vector<uint8_t> &raw)
{
    std::vector<uint8_t> packed = fuzz_image::encode(fuzz_image::from_raw(raw));
    sparse image;
    EXPECT_TRUE(fuzz_image::decode(packed.data(), packed.size(), &image));
    std::vector<uint8_t> back(raw.size());
    for (size_t at = 0; at < back.size(); at += SECTOR)
        fuzz_image::read_bytes(image, at, SECTOR, back.data() + at);
    EXPECT_TRUE(back == raw) << "packing changed the image";
    return image;
}

} // namespace

TEST(fuzz_image, btrfs_tree_blocks_are_summed_again)
{
    ASSERT_TRUE(reader_fixtures::require_tools({"mkfs.btrfs"}));
    scratch_dir dir;
    reader_fixtures::put(dir.path() + "/root", "boot/a.conf", reader_fixtures::text("title A\n"));
    const std::string img = dir.path() + "/btrfs.img";
    ASSERT_EQ(run_command("truncate -s 1M " + shell_quote(img) +
                          " && mkfs.btrfs -q -f -n 4096 -m single -d single -r " +
                          shell_quote(dir.path() + "/root") + " --shrink " + shell_quote(img) +
                          " >/dev/null 2>&1"),
              0);
    sparse image = round_trip(raw_of(img));
    ASSERT_EQ(read_through(image, btrfs_mount, "/boot/a.conf"), "title A\n");

    uint8_t super[4096];
    fuzz_image::read_bytes(image, 65536, sizeof super, super);
    int changed = 0;
    std::vector<uint32_t> numbers;
    for (const auto &[number, data] : image.sectors)
        numbers.push_back(number);
    for (uint32_t number : numbers) {
        const uint64_t at = uint64_t(number) * SECTOR;
        uint8_t head[0x65];
        fuzz_image::read_bytes(image, at, sizeof head, head);
        if (at % 4096 || at == 65536 || std::memcmp(head + 0x20, super + 0x20, 16))
            continue;
        // Just past the item headers (leaf) or key pointers (node): free.
        const uint32_t items = le32(head + 0x60), free_at = 0x65 + items * (head[0x64] ? 33 : 25);
        ASSERT_LT(free_at + 16, 4096u);
        const uint8_t mark = 0xa5;
        fuzz_image::write_bytes(&image, at + free_at + 8, 1, &mark);
        ++changed;
    }
    ASSERT_GE(changed, 4) << "no tree blocks found";
    EXPECT_NE(read_through(image, btrfs_mount, "/boot/a.conf"), "title A\n");
    fuzz_image::fix_up(&image);
    EXPECT_EQ(read_through(image, btrfs_mount, "/boot/a.conf"), "title A\n");
}

TEST(fuzz_image, ntfs_records_get_their_fix_ups_again)
{
    ASSERT_TRUE(reader_fixtures::require_tools({"mkntfs"}));
    scratch_dir dir;
    const std::string img = dir.path() + "/ntfs.img";
    ASSERT_EQ(run_command("truncate -s 4M " + shell_quote(img) + " && mkntfs -F -Q -q " +
                          shell_quote(img) + " >/dev/null 2>&1"),
              0);
    sparse image = round_trip(raw_of(img));
    // Mounting reads the MFT's first records, the root its own.
    auto listed = [&] {
        fuzz_image::fuzz_disk disk(image);
        fs_volume v{};
        int r = ntfs_mount(&v, disk.disk());
        fs_file root;
        return r == FS_OK ? v.ops->root(&v, &root) : r;
    };
    ASSERT_EQ(listed(), FS_OK);

    // The end of each record's second sector: bytes past its used part.
    int changed = 0;
    std::vector<uint32_t> records;
    for (const auto &[number, data] : image.sectors)
        if (!std::memcmp(data.data(), "FILE", 4) && le32(data.data() + 0x18) < 1022)
            records.push_back(number);
    for (uint32_t number : records) {
        const uint8_t end[2] = {0x12, 0x34};
        fuzz_image::write_bytes(&image, uint64_t(number) * SECTOR + 1022, 2, end);
        ++changed;
    }
    ASSERT_GE(changed, 16) << "no MFT records found";
    EXPECT_EQ(listed(), FS_E_CORRUPT);
    fuzz_image::fix_up(&image);
    EXPECT_EQ(listed(), FS_OK);
    for (uint32_t number : records) {
        uint8_t end[2];
        fuzz_image::read_bytes(image, uint64_t(number) * SECTOR + 1022, 2, end);
        uint8_t head[SECTOR];
        fuzz_image::read_bytes(image, uint64_t(number) * SECTOR, SECTOR, head);
        const uint32_t usa = head[4] | head[5] << 8;
        EXPECT_EQ(std::memcmp(end, head + usa, 2), 0) << "record at sector " << number;
        EXPECT_EQ(head[usa + 4], 0x12) << "record at sector " << number;
        EXPECT_EQ(head[usa + 5], 0x34) << "record at sector " << number;
    }
}
