// What inspect_efi_image makes of real EFI applications from lld-link and
// of the same bytes with their header fields changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "installer/efi/efi.h"
#include "installer/io/byte_order.h"
#include "tests/support/scratch.h"

namespace {

std::vector<unsigned char> fixture(const char *name)
{
    std::vector<unsigned char> bytes =
        read_file(std::string(FIXTURE_DIR) + "/fixture-" + name + ".efi");
    // EXPECT does not stop the caller, so a test that indexes into the bytes needs its own ASSERT
    // on the size.
    EXPECT_GT(bytes.size(), 512u) << "fixture " << name << " not built";
    return bytes;
}

TEST(EfiImage, RealApplicationsFromTheLinker)
{
    efi_image_facts ours = inspect_efi_image(fixture("new"));
    EXPECT_EQ(ours.kind, EFI_IMAGE_OK);
    EXPECT_EQ(ours.version, "2.0-new");
    EXPECT_EQ(inspect_efi_image(fixture("other")).kind, EFI_IMAGE_NO_MARKER);
}

TEST(EfiImage, ChangedHeadersAndMarkers)
{
    const std::vector<unsigned char> good = fixture("new");
    ASSERT_GT(good.size(), 0x40u);
    // The DOS header keeps the offset of the PE signature at 0x3C. The optional header starts 24
    // bytes after it (4 of signature, 20 of file header) and its two-byte subsystem field lies at
    // 68, so the next check covers every header field changed below.
    const size_t pe = get_le32(&good[0x3C]);
    ASSERT_LT(pe + 24 + 70, good.size());
    const std::string marker = "TARVOKEN EFI loader version ";

    struct change {
        const char *what;
        std::function<void(std::vector<unsigned char> &)> apply;
        int kind;
        const char *version;
    };
    // Damage up to and including the signature gives EFI_IMAGE_NOT_PE; a sound signature with the
    // wrong contents gives EFI_IMAGE_NOT_X64_EFI. The offset 0xFFFFFFFF is there because adding to
    // it in 32 bits would wrap to a small number that looks in range. The cut at 40 bytes into the
    // optional header falls short of the subsystem at 68.
    const change cases[] = {
        {"empty file", [](auto &b) { b.clear(); }, EFI_IMAGE_NOT_PE, ""},
        {"cut inside the DOS header", [](auto &b) { b.resize(0x30); }, EFI_IMAGE_NOT_PE, ""},
        {"no MZ", [](auto &b) { b[0] = 'X'; }, EFI_IMAGE_NOT_PE, ""},
        {"PE offset past the end", [](auto &b) { put_le32(&b[0x3C], 0x7FFFFFF0); },
         EFI_IMAGE_NOT_PE, ""},
        {"PE offset wrapping", [](auto &b) { put_le32(&b[0x3C], 0xFFFFFFFF); }, EFI_IMAGE_NOT_PE,
         ""},
        {"no PE signature", [pe](auto &b) { b[pe + 1] = 'X'; }, EFI_IMAGE_NOT_PE, ""},
        {"cut inside the optional header", [pe](auto &b) { b.resize(pe + 24 + 40); },
         EFI_IMAGE_NOT_X64_EFI, ""},
        {"i386 machine", [pe](auto &b) { put_le16(&b[pe + 4], 0x14C); }, EFI_IMAGE_NOT_X64_EFI, ""},
        {"PE32, not PE32+", [pe](auto &b) { put_le16(&b[pe + 24], 0x10B); }, EFI_IMAGE_NOT_X64_EFI,
         ""},
        {"console subsystem", [pe](auto &b) { put_le16(&b[pe + 24 + 68], 3); },
         EFI_IMAGE_NOT_X64_EFI, ""},
        {"boot service driver", [pe](auto &b) { put_le16(&b[pe + 24 + 68], 11); },
         EFI_IMAGE_NOT_X64_EFI, ""},
        // The marker is found wherever it lies; one without a NUL-ended
        // printable version does not count, a later good one does.
        {"marker at the very end, no NUL",
         [&](auto &b) {
             // Starting from the other fixture gives valid headers and no marker, so the appended
             // bytes are the only marker to find.
             b = fixture("other");
             b.insert(b.end(), marker.begin(), marker.end());
             b.insert(b.end(), {'3', '.', '1'});
         },
         EFI_IMAGE_NO_MARKER, ""},
        {"marker with an empty version, then a good one",
         [&](auto &b) {
             b = fixture("other");
             b.insert(b.end(), marker.begin(), marker.end());
             // The NUL right after the marker makes its version empty; the search has to go on to
             // the second marker and return 7.0.
             b.push_back(0);
             b.insert(b.end(), marker.begin(), marker.end());
             b.insert(b.end(), {'7', '.', '0', 0});
         },
         EFI_IMAGE_OK, "7.0"},
        {"version with a control byte",
         [&](auto &b) {
             b = fixture("other");
             b.insert(b.end(), marker.begin(), marker.end());
             b.insert(b.end(), {'1', '\n', '2', 0});
         },
         EFI_IMAGE_NO_MARKER, ""},
    };
    for (const change &c : cases) {
        // Each case edits a fresh copy, so no change carries over to the next.
        std::vector<unsigned char> bytes = good;
        c.apply(bytes);
        efi_image_facts facts = inspect_efi_image(bytes);
        EXPECT_EQ(facts.kind, c.kind) << c.what;
        EXPECT_EQ(facts.version, c.version) << c.what;
    }
}

} // namespace
