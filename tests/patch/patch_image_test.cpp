// Patching the embedded loader image and boot sector from a sector list.
// Each case builds the expected images independently from the originals and
// compares every byte, so stray writes show up as well as missing ones.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/images.h"
#include "installer/patch/patch.h"
#include "tests/patch/patch_test_support.h"

namespace {

// Fixed layout of the shipped images.
constexpr size_t PATCH_AREA = 24;
constexpr size_t EXTENSION = 12454;
constexpr size_t ADV_SECTORS = 14232;
constexpr size_t DIRECTORY = 12476;
constexpr size_t SUBVOLUME = 12732;
constexpr size_t EXTENTS = 494;
constexpr size_t EXTENT_SLOTS = 192;
constexpr size_t BOOT_LBA_LOW = 282;
constexpr size_t BOOT_LBA_HIGH = 288;
constexpr size_t RAID_PATCH = 458;
constexpr uint32_t SIGNATURE = 0x3EB202FE;

using list_t = std::vector<uint64_t>;
using extents_t = std::vector<std::pair<uint64_t, uint16_t>>;

list_t run(uint64_t first, size_t n)
{
    list_t l;
    for (size_t i = 0; i < n; ++i)
        l.push_back(first + i);
    return l;
}

list_t join(std::initializer_list<list_t> parts)
{
    list_t l;
    for (const auto &p : parts)
        l.insert(l.end(), p.begin(), p.end());
    return l;
}

uint32_t image_sum(const unsigned char *image)
{
    uint32_t sum = 0;
    for (size_t w = 0; w < loader_image_len / 4; ++w)
        sum += le32_at(image + 4 * w);
    return sum;
}

struct patch_case {
    const char *name;
    list_t list;
    int stupid;
    int raid;
    std::string subdirectory; // "-" for absent
    std::string subvolume;    // "-" for absent
    extents_t extents;        // expected extent table
};

void PrintTo(const patch_case &c, std::ostream *os) { *os << c.name; }

extents_t backwards_extents()
{
    extents_t e;
    for (uint64_t i = 1; i <= 71; ++i)
        e.push_back({100000 - i, 1});
    return e;
}

const uint64_t P = 4096;
const uint64_t A = 7000, B = 9100;
const uint64_t HIGH = 0x123456789ULL;

std::vector<patch_case> patch_cases()
{
    list_t backwards;
    for (uint64_t i = 0; i < 74; ++i)
        backwards.push_back(100000 - i);
    return {
        {"one_piece", run(P, 74), 0, 0, "/boot/loader", "", {{P + 1, 71}}},
        {"btrfs_layout", join({run(1, 72), {126, 127}}), 0, 0, "/", "@root", {{2, 71}}},
        {"two_pieces",
         join({{50}, run(A, 40), run(B, 31), {60, 61}}),
         0,
         0,
         "/x",
         "",
         {{A, 40}, {B, 31}}},
        {"backwards", backwards, 0, 0, "/", "", backwards_extents()},
        {"first_sector_above_32_bits", run(HIGH, 74), 0, 0, "/", "", {{HIGH + 1, 71}}},
        {"stupid", run(P, 74), 1, 0, "/", "", {{P + 1, 71}}},
        {"raid_mode", run(P, 74), 0, 1, "/", "", {{P + 1, 71}}},
        // Not "/" + std::string(254, 'd'): g++ 12 at -O3 reports a false
        // -Wrestrict inside libstdc++ for a literal + a temporary std::string.
        {"directory_of_255",
         run(P, 74),
         0,
         0,
         std::string("/").append(254, 'd'),
         "",
         {{P + 1, 71}}},
        {"subvolume_of_255_no_directory",
         run(P, 74),
         0,
         0,
         "-",
         std::string(255, 's'),
         {{P + 1, 71}}},
        {"longer_list_uses_first_74", join({run(P, 74), {1, 2, 3}}), 0, 0, "-", "-", {{P + 1, 71}}},
    };
}

class PatchImage : public testing::TestWithParam<patch_case> {};

TEST_P(PatchImage, PatchesExactlyTheAgreedBytes)
{
    const patch_case &c = GetParam();
    image_guard saved;

    // The layout this table relies on.
    ASSERT_EQ(le32_at(saved.loader().data() + PATCH_AREA), SIGNATURE);
    ASSERT_EQ(le16_at(saved.loader().data() + PATCH_AREA + 22), EXTENSION);

    const char *subdirectory = c.subdirectory == "-" ? nullptr : c.subdirectory.c_str();
    const char *subvolume = c.subvolume == "-" ? nullptr : c.subvolume.c_str();
    int result = patch_loader_image(c.list.data(), static_cast<int>(c.list.size()), c.stupid,
                                    c.raid, subdirectory, subvolume);
    EXPECT_EQ(result, 36864);

    std::vector<unsigned char> boot = saved.boot();
    set_le32(&boot[BOOT_LBA_LOW], static_cast<uint32_t>(c.list[0]));
    set_le32(&boot[BOOT_LBA_HIGH], static_cast<uint32_t>(c.list[0] >> 32));
    if (c.raid) {
        boot[RAID_PATCH] = 0xCD;
        boot[RAID_PATCH + 1] = 0x18;
    }

    std::vector<unsigned char> image = saved.loader();
    unsigned char *pa = &image[PATCH_AREA];
    set_le16(pa + 8, 72);
    set_le16(pa + 10, 2);
    set_le32(pa + 12, 9216);
    if (c.stupid)
        set_le16(pa + 20, 1);
    memset(&image[EXTENTS], 0, EXTENT_SLOTS * 10);
    for (size_t i = 0; i < c.extents.size(); ++i) {
        set_le64(&image[EXTENTS + 10 * i], c.extents[i].first);
        set_le16(&image[EXTENTS + 10 * i + 8], c.extents[i].second);
    }
    set_le64(&image[ADV_SECTORS], c.list[72]);
    set_le64(&image[ADV_SECTORS + 8], c.list[73]);
    if (subdirectory)
        memcpy(&image[DIRECTORY], subdirectory, strlen(subdirectory) + 1);
    if (subvolume)
        memcpy(&image[SUBVOLUME], subvolume, strlen(subvolume) + 1);
    set_le32(pa + 16, 0);
    set_le32(pa + 16, SIGNATURE - image_sum(image.data()));

    EXPECT_EQ(image_sum(loader_image), SIGNATURE);
    EXPECT_EQ(le16_at(loader_image + PATCH_AREA + 20), c.stupid ? 1 : 127);
    EXPECT_EQ(boot[RAID_PATCH + 1], c.raid ? 0x18 : 0x16);
    for (size_t i = 0; i < boot_sector_len; ++i)
        ASSERT_EQ(boot_sector_template[i], boot[i]) << "boot sector byte " << i;
    for (size_t i = 0; i < loader_image_len; ++i)
        ASSERT_EQ(loader_image[i], image[i]) << "loader image byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Examples, PatchImage, testing::ValuesIn(patch_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PatchImageRefusal, ShortListChangesNothing)
{
    image_guard saved;
    list_t list = run(P, 73);
    EXPECT_EQ(patch_loader_image(list.data(), 73, 1, 1, "/", "x"), -1);
    EXPECT_EQ(0, memcmp(loader_image, saved.loader().data(), loader_image_len));
    EXPECT_EQ(0, memcmp(boot_sector_template, saved.boot().data(), boot_sector_len));
}

struct fatal_case {
    const char *name;
    std::function<void()> damage; // applied to the images first
    std::string subdirectory;
    std::string subvolume;
    const char *message; // regular expression
};

void PrintTo(const fatal_case &c, std::ostream *os) { *os << c.name; }

std::vector<fatal_case> fatal_cases()
{
    auto none = [] {};
    auto extension_word = [](size_t offset, uint16_t value) {
        return [=] { set_le16(loader_image + EXTENSION + offset, value); };
    };
    return {
        // Appended, not added: see patch_cases.
        {"directory_of_256", none, std::string("/").append(255, 'd'), "",
         "^Subdirectory path too long\\.\\.\\. aborting install!\n$"},
        {"subvolume_of_256", none, "/", std::string(256, 's'),
         "^Subvol name too long\\.\\.\\. aborting install!\n$"},
        {"too_few_extent_slots", extension_word(12, 73), "/", "",
         "^Insufficient extent space, build error!\n$"},
        {"no_signature", [] { set_le32(loader_image + PATCH_AREA, 0); }, "/", "",
         "^No patch area in the loader image, build error!\n$"},
        {"extension_past_the_image", [] { set_le16(loader_image + PATCH_AREA + 22, 36860); }, "/",
         "", "^Patch extension outside the loader image, build error!\n$"},
        {"directory_buffer_past_the_image", extension_word(2, 36800), "/", "",
         "^Patch target outside the images, build error!\n$"},
        {"extent_table_past_the_image", extension_word(10, 35000), "/", "",
         "^Patch target outside the images, build error!\n$"},
        {"raid_patch_past_the_boot_sector", extension_word(18, 511), "/", "",
         "^Patch target outside the images, build error!\n$"},
    };
}

class PatchImageFatal : public testing::TestWithParam<fatal_case> {};

TEST_P(PatchImageFatal, EndsTheRunWithItsMessage)
{
    const fatal_case &c = GetParam();
    image_guard saved;
    list_t list = run(P, 74);
    EXPECT_EXIT(
        {
            c.damage();
            patch_loader_image(list.data(), 74, 0, 0, c.subdirectory.c_str(), c.subvolume.c_str());
        },
        testing::ExitedWithCode(1), c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchImageFatal, testing::ValuesIn(fatal_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The extent cap and slot limit, on lists longer than the shipped image has.
TEST(PatchExtents, SplitsAt127AndRespectsTheSlots)
{
    struct {
        list_t list;
        int slots;
        int result;
        extents_t extents;
    } cases[] = {
        {run(1000, 300), 8, 3, {{1000, 127}, {1127, 127}, {1254, 46}}},
        {join({run(10, 127), run(137, 1), run(500, 2)}), 4, 3, {{10, 127}, {137, 1}, {500, 2}}},
        {run(1000, 128), 1, -1, {}},
        {{}, 2, 0, {}},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> table(static_cast<size_t>(c.slots) * 10 + 10, 0xAA);
        int n = build_sector_extents(c.list.data(), static_cast<int>(c.list.size()), table.data(),
                                     c.slots);
        EXPECT_EQ(n, c.result);
        if (n < 0)
            continue;
        std::vector<unsigned char> expected(table.size(), 0);
        for (size_t i = 0; i < c.extents.size(); ++i) {
            set_le64(&expected[10 * i], c.extents[i].first);
            set_le16(&expected[10 * i + 8], c.extents[i].second);
        }
        // One slot past the table stays untouched.
        std::fill(expected.end() - 10, expected.end(), 0xAA);
        EXPECT_EQ(table, expected) << "list of " << c.list.size();
    }
}

} // namespace
