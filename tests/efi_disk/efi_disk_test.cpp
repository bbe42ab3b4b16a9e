// The UEFI disk layer (images/loader/efi/disk.c) built for the host over a
// stand-in firmware that checks every block request: reads and writes of
// 512-byte sectors through devices of every block size the layer accepts,
// with and without alignment, and the range checks at the end of a
// partition and near 2^64.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/efi_disk/standin.h"

namespace {

using efi_standin::device;

// One partition of the given block size and length (in blocks) on disk 0,
// found through efi_parts_find as the start partition.
efi_part *one_partition(uint32_t block_size, uint64_t blocks, uint32_t io_align = 1)
{
    efi_standin::reset();
    device d;
    d.block_size = block_size;
    d.last_block = blocks - 1;
    d.io_align = io_align;
    d.path = efi_standin::disk_path(0, 1);
    const int i = efi_standin::add(d);
    if (efi_parts_find(efi_standin::handle(i)) != 1)
        return nullptr;
    return &efi_parts[0];
}

// Whether buf holds the device's bytes from sector on.
::testing::AssertionResult holds(const std::vector<uint8_t> &buf, size_t from, uint64_t sector,
                                 size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        if (buf[from + i] != efi_standin::pattern(0, sector * 512 + i))
            return ::testing::AssertionFailure() << "byte " << i << " of the read differs";
    return ::testing::AssertionSuccess();
}

} // namespace

// Reads of many shapes: within one block, across blocks, longer than the
// 64 KiB bounce buffer, into a buffer the media's alignment rules out.
TEST(EfiDisk, ReadsOfEveryBlockSize)
{
    struct span {
        uint64_t sector;
        uint32_t count;
    };
    const uint32_t sizes[] = {512, 1024, 1536, 2560, 4096, 65024, 65536};
    const span spans[] = {{0, 1}, {3, 1}, {1, 7}, {140, 261}, {127, 129}, {5, 300}, {0, 512}};
    for (uint32_t bs : sizes)
        for (uint32_t align : {1u, 8u}) {
            SCOPED_TRACE("block size " + std::to_string(bs) + ", alignment " +
                         std::to_string(align));
            efi_part *p = one_partition(bs, 2 * 1024 * 1024 / bs + 2, align);
            ASSERT_NE(p, nullptr);
            for (const span &s : spans) {
                SCOPED_TRACE("sector " + std::to_string(s.sector) + ", count " +
                             std::to_string(s.count));
                std::vector<uint8_t> buf(s.count * 512 + 1, 0xee);
                efi_standin::own(buf.data(), buf.size());
                uint8_t *at = buf.data() + (align > 1 ? 1 : 0); // misaligned where it matters
                ASSERT_EQ(efi_part_read(p, s.sector, s.count, at), 0) << efi_standin::fault();
                EXPECT_EQ(efi_standin::fault(), "");
                EXPECT_TRUE(holds(buf, at - buf.data(), s.sector, s.count * 512u));
            }
        }
}

// Writes of part of a block go back whole, leaving the block's other bytes
// as they were.
TEST(EfiDisk, WritesKeepTheRestOfTheirBlocks)
{
    for (uint32_t bs : {1536u, 4096u, 65024u}) {
        SCOPED_TRACE("block size " + std::to_string(bs));
        efi_part *p = one_partition(bs, 4 * 1024 * 1024 / bs);
        ASSERT_NE(p, nullptr);
        const uint64_t sector = 140;
        const uint32_t count = 261;
        std::vector<uint8_t> data(count * 512);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + 3);
        efi_standin::own(data.data(), data.size());
        ASSERT_EQ(efi_part_write(p, sector, count, data.data()), 0) << efi_standin::fault();
        std::vector<uint8_t> back((count + 260) * 512);
        efi_standin::own(back.data(), back.size());
        ASSERT_EQ(efi_part_read(p, sector - 130, count + 260, back.data()), 0);
        EXPECT_EQ(efi_standin::fault(), "");
        EXPECT_TRUE(holds(back, 0, sector - 130, 130 * 512));
        EXPECT_EQ(memcmp(back.data() + 130 * 512, data.data(), data.size()), 0);
        EXPECT_TRUE(holds(back, (130 + count) * 512, sector + count, 130 * 512));
    }
}

// The last sector is read; one past it, or counts whose end wraps past
// 2^64 in bytes or in sectors, are refused without a request.
TEST(EfiDisk, RangeChecks)
{
    struct tc {
        uint32_t block_size;
        uint64_t blocks;
        uint64_t sector;
        uint32_t count;
        int result;
    };
    const uint64_t huge = UINT64_MAX / 4096; // a device whose size in bytes nearly wraps
    const tc cases[] = {
        {512, 2048, 2047, 1, 0},
        {512, 2048, 2047, 2, FS_E_IO},
        {512, 2048, 2048, 1, FS_E_IO},
        {4096, 256, 2047, 1, 0},
        {4096, 256, 2040, 9, FS_E_IO},
        {512, 2048, (1ull << 55) - 1, 2, FS_E_IO},
        {512, 2048, UINT64_MAX, 2, FS_E_IO},
        {512, 2048, UINT64_MAX - 1, 1, FS_E_IO},
        {4096, huge, (1ull << 55) - 1, 2, FS_E_IO},
        {4096, huge, (1ull << 55) - 9, 1, 0}, // its last sector
        {4096, huge, (1ull << 55) - 8, 1, FS_E_IO},
        {4096, huge, 1ull << 40, 8, 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE("block size " + std::to_string(c.block_size) + ", sector " +
                     std::to_string(c.sector) + ", count " + std::to_string(c.count));
        efi_part *p = one_partition(c.block_size, c.blocks);
        ASSERT_NE(p, nullptr);
        std::vector<uint8_t> buf(c.count * 512);
        efi_standin::own(buf.data(), buf.size());
        EXPECT_EQ(efi_part_read(p, c.sector, c.count, buf.data()), c.result);
        EXPECT_EQ(efi_standin::fault(), "");
        if (c.result) {
            EXPECT_EQ(efi_standin::requests(), 0u);
        }
    }
}

// Partitions are kept when their block size is a multiple of 512 up to
// 64 KiB, whether or not it divides the bounce buffer; other sizes are not.
// The other disk's partition comes after the start disk's.
TEST(EfiDisk, BlockSizesTaken)
{
    struct tc {
        uint32_t block_size;
        bool taken;
    };
    const tc cases[] = {{512, true},   {1024, true},   {1536, true},   {2560, true},
                        {4096, true},  {65024, true},  {65536, true},  {256, false},
                        {1000, false}, {66048, false}, {131072, false}};
    efi_standin::reset();
    device start;
    start.path = efi_standin::disk_path(0, 1);
    const int first = efi_standin::add(start);
    uint32_t number = 2;
    for (const tc &c : cases) {
        device d;
        d.block_size = c.block_size;
        d.last_block = 100;
        d.path = efi_standin::disk_path(0, number++);
        efi_standin::add(d);
    }
    device other;
    other.path = efi_standin::disk_path(1, 1);
    efi_standin::add(other);
    const int found = efi_parts_find(efi_standin::handle(first));
    std::vector<uint32_t> numbers;
    for (int i = 0; i < found; ++i)
        numbers.push_back(efi_parts[i].number);
    std::vector<uint32_t> expect = {1};
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].taken)
            expect.push_back(static_cast<uint32_t>(i + 2));
    expect.push_back(1); // the other disk's partition, after the start disk's
    EXPECT_EQ(numbers, expect);
}
