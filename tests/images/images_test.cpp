/*
 * Pins the byte layout of the boot sector template and the loader image to fixed offsets. Each
 * test asserts the image length before reading, since the little-endian helpers check no bounds.
 * The loader's patch area then leads to a second table of offsets.
 */
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "images/images.h"

namespace {
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p)
{
    // Widened before shifting, as a top byte of 0x80 or more would overflow a signed int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
} // namespace

TEST(Images, BootSectorLayout)
{
    ASSERT_EQ(boot_sector_len, 512u);
    const unsigned char *b = boot_sector_template;
    // Jump over the parameter block to the code at 90.
    ASSERT_EQ(b[0], 0xEB);
    // A short jump counts from the end of its two bytes, so b[1] must be 88.
    EXPECT_EQ(2 + b[1], 90);
    EXPECT_EQ(0, memcmp(b + 3, "TARVOKEN", 8));
    for (int i = 11; i < 90; ++i)
        EXPECT_EQ(b[i], 0) << "parameter block byte " << i;
    EXPECT_EQ(le32(b + 282), 0xDEADBEEFu);
    EXPECT_EQ(le32(b + 288), 0xFEEDFACEu);
    EXPECT_EQ(b[458], 0xCD);
    EXPECT_EQ(b[459], 0x16);
    EXPECT_EQ(b[460], 0xCD);
    EXPECT_EQ(b[461], 0x19);
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
}

TEST(Images, LoaderPatchArea)
{
    ASSERT_EQ(loader_image_len, 36864u);
    const unsigned char *p = loader_image + 24;
    EXPECT_EQ(le32(p + 0), 0x3EB202FEu);
    EXPECT_EQ(le32(p + 4), 0x6F42F3A1u);
    EXPECT_EQ(le16(p + 8), 0);
    EXPECT_EQ(le16(p + 10), 0);
    EXPECT_EQ(le32(p + 12), 0u);
    EXPECT_EQ(le32(p + 16), 0u);
    EXPECT_EQ(le16(p + 20), 127);
    ASSERT_EQ(le16(p + 22), 12454);
    // The signature occurs only once, at the patch area.
    for (size_t off = 0; off + 4 <= loader_image_len; off += 4) {
        if (off != 24) {
            EXPECT_NE(le32(loader_image + off), 0x3EB202FEu) << "at " << off;
        }
    }

    const unsigned char *e = loader_image + 12454;
    // 494 and 192 describe the 1920 bytes checked below, 10 per entry; 282, 288 and 458 are boot
    // sector offsets tested above.
    const uint16_t expected[10] = {14232, 12476, 256, 12732, 256, 494, 192, 282, 288, 458};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(le16(e + 2 * i), expected[i]) << "extension word " << i;

    // Extent table, directory, subvolume and ADV pointers start out zero.
    for (size_t i = 494; i < 494 + 1920; ++i)
        ASSERT_EQ(loader_image[i], 0) << "extent table byte " << i;
    // Two adjacent areas in one pass: 12476 + 256 = 12732, where the second starts.
    for (size_t i = 12476; i < 12476 + 512; ++i)
        ASSERT_EQ(loader_image[i], 0) << "directory/subvolume byte " << i;
    for (size_t i = 14232; i < 14232 + 16; ++i)
        ASSERT_EQ(loader_image[i], 0) << "ADV pointer byte " << i;
}
