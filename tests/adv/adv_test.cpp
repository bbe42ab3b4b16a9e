/*
 * Tests the editing, checking and repair of the ADV, a 1024-byte block of two identical 512-byte
 * copies, and the install options that edit it. A test brings the global adv_block into a known
 * state with adv_init or load, runs one operation and compares the 500 payload bytes with a list
 * built by records. expect_finalized then checks the magics and checksum with arithmetic of its
 * own and that the copies agree. adv_block and install_options outlive a test, so each test has to
 * set up the state it relies on.
 */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/adv/adv.h"
#include "installer/cli/cli.h"

namespace {

using bytes = std::vector<unsigned char>;

// Built from single bytes, so neither the host's byte order nor alignment matters: A5 2F 2D 5A
// reads as 0x5A2D2FA5.
uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A copy is valid when both magics and the checksum rule hold.
bool copy_valid(const unsigned char *copy)
{
    uint32_t sum = 0;
    // Covers the checksum word at 4 and the 125 payload words after it, but neither magic. The sum
    // wraps at 32 bits, so the stored checksum is 0xA3041767 minus the sum of the payload words.
    for (int i = 4; i < 508; i += 4)
        sum += le32(copy + i);
    return le32(copy) == 0x5A2D2FA5u && le32(copy + 508) == 0xDD28BF64u && sum == 0xA3041767u;
}

// The first copy's payload, between the 8 bytes of magic and checksum and the closing magic; the
// second copy is left to expect_finalized.
bytes payload() { return bytes(adv_block + 8, adv_block + 508); }

// Both copies valid and identical.
void expect_finalized()
{
    EXPECT_TRUE(copy_valid(adv_block));
    // Being equal to the first copy makes the second one valid too.
    EXPECT_EQ(0, memcmp(adv_block, adv_block + 512, 512));
}

// Records as tag, length, data; padded with zeros (or pad bytes) to 500.
bytes records(std::initializer_list<std::pair<int, std::string>> list, unsigned char pad = 0)
{
    bytes b;
    for (const auto &[tag, data] : list) {
        b.push_back(static_cast<unsigned char>(tag));
        // The length is a single byte, so data given here must not exceed 255 bytes.
        b.push_back(static_cast<unsigned char>(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    // {1, "abc"} takes 5 bytes and gets 495 of padding. A list longer than 500 bytes would be cut
    // here, so the cases have to add up.
    b.resize(500, pad);
    return b;
}

// Puts a payload into adv_block as a finalised ADV.
void load(const bytes &p)
{
    ASSERT_EQ(p.size(), 500u);
    memcpy(adv_block + 8, p.data(), 500);
    // Must follow the copy: until then the checksum and the second copy still belong to the old
    // payload.
    adv_finalize(adv_block);
}

// A null text means the option was not given, which differs from an empty one, the request to
// delete the record.
void reset_options()
{
    install_options.reset_adv = 0;
    install_options.once_command = nullptr;
    install_options.menu_save = nullptr;
}

} // namespace

TEST(Adv, EmptyBlockLayout)
{
    // Filled with a byte that is not zero, so the zeros expected below can only come from
    // adv_init.
    memset(adv_block, 0xC3, sizeof adv_block);
    adv_init(adv_block);
    const unsigned char head[] = {0xA5, 0x2F, 0x2D, 0x5A, 0x67, 0x17, 0x04, 0xA3};
    const unsigned char tail[] = {0x64, 0xBF, 0x28, 0xDD};
    EXPECT_EQ(0, memcmp(adv_block, head, sizeof head));
    EXPECT_EQ(0, memcmp(adv_block + 508, tail, sizeof tail));
    EXPECT_EQ(payload(), bytes(500, 0));
    expect_finalized();
}

TEST(Adv, BootOnceRecordInEmptyBlock)
{
    adv_init(adv_block);
    ASSERT_EQ(adv_set_tag(1, 3, "abc"), 0);
    EXPECT_EQ(payload(), records({{1, "abc"}}));
    EXPECT_EQ(0, memcmp(adv_block + 8, "\x01\x03\x61\x62\x63", 5));
    // The payload words are 0x62610301 and 0x00000063, together 0x62610364; 0xA3041767 -
    // 0x62610364 = 0x40A31403.
    EXPECT_EQ(le32(adv_block + 4), 0x40A31403u);
    expect_finalized();
}

// Failures report errno and leave the block byte for byte as it was.
TEST(Adv, RefusedEditsLeaveBlockUnchanged)
{
    // 255 is the longest data a length byte can express and 256 is one more. Next to a 255-byte
    // record, 241 bytes fill the payload exactly and 242 are one too many.
    const std::string t255(255, 'a'), t256(256, 'b'), t241(241, 'c'), t242(242, 'd');
    adv_init(adv_block);
    ASSERT_EQ(adv_set_tag(1, t255.size(), t255.data()), 0);
    ASSERT_EQ(adv_set_tag(2, t241.size(), t241.data()), 0);
    // 257 + 243 bytes: the payload is full, with no end byte.
    EXPECT_EQ(payload(), records({{1, t255}, {2, t241}}));
    expect_finalized();
    bytes full(adv_block, adv_block + 1024);

    struct refused {
        unsigned tag;
        std::string data;
        int error;
    } cases[] = {
        {2, t242, ENOSPC}, // replacing the label with a longer one that does not fit
        {3, "x", ENOSPC},  // no room at all
        {1, t256, ENOSPC}, // longer than a record can be
        {0, "x", EINVAL},  {256, "x", EINVAL}, {0, t256, EINVAL}, // the tag is checked first
    };
    // The cases share one full block, which works because a refused edit must not change it. errno
    // is cleared each time so that a value left by the previous case cannot pass.
    for (const refused &c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag) + " length " + std::to_string(c.data.size()));
        errno = 0;
        EXPECT_EQ(adv_set_tag(c.tag, c.data.size(), c.data.data()), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(bytes(adv_block, adv_block + 1024), full);
    }

    // The same 242-byte label fits an otherwise empty block.
    adv_init(adv_block);
    ASSERT_EQ(adv_set_tag(1, t255.size(), t255.data()), 0);
    bytes before(adv_block, adv_block + 1024);
    // No label is being replaced this time: the first record leaves 500 - 257 = 243 bytes, and
    // this one needs 244.
    EXPECT_EQ(adv_set_tag(2, t242.size(), t242.data()), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(bytes(adv_block, adv_block + 1024), before);
}

// Edits remove every record of the tag, keep the others in order, append
// the new record last and zero everything after the list.
TEST(Adv, EditsKeepOtherRecordsInOrder)
{
    const std::string t194(194, '\3'); // data bytes that look like records
    // With their two header bytes, records of 100, 200 and 194 bytes take 102 + 202 + 196 = 500, a
    // full payload.
    const std::string t100(100, 'p'), t200(200, 'q');
    struct edit_case {
        const char *name;
        bytes before;
        unsigned tag;
        std::string data;
        bytes after;
    } cases[] = {
        {"set moves the tag behind the others", records({{2, "old"}, {5, "keep"}}), 2, "new",
         records({{5, "keep"}, {2, "new"}})},
        {"every record of the tag goes",
         records({{2, "a"}, {7, "x"}, {2, "bb"}, {9, "y"}, {2, ""}}), 2, "",
         records({{7, "x"}, {9, "y"}})},
        {"clearing an absent tag zeroes the bytes after the end",
         [] {
             bytes b = records({{2, "menu"}, {9, "z"}});
             // The two records end at byte 9, where a zero ends the list. Both stray bytes lie
             // behind it and must be gone afterwards, although there is no record to remove.
             b[20] = 0x55;
             b[499] = 0x77;
             return b;
         }(),
         1, "", records({{2, "menu"}, {9, "z"}})},
        {"a record whose length runs past the payload is overwritten",
         [] {
             bytes b = records({{5, std::string(250, 'e')}, {7, std::string(200, 'f')}});
             // The records before it take 252 + 202 = 454 bytes. This one claims 60 bytes of data
             // from 456, up to 516, so the list has to end at 454 and the new record starts there.
             b[454] = 9;
             b[455] = 60;
             return b;
         }(),
         1, "cmd", records({{5, std::string(250, 'e')}, {7, std::string(200, 'f')}, {1, "cmd"}})},
        {"a record of the tag reaching the payload's end is overwritten in place",
         [] {
             bytes b = records({{6, std::string(250, 'g')}});
             // The record starts at 252 and claims 250 bytes from 254, up to 504, past the 500
             // available. The new record is expected at 252.
             b[252] = 1;
             b[253] = 250;
             return b;
         }(),
         1, "boot", records({{6, std::string(250, 'g')}, {1, "boot"}})},
        // Full lists without an end byte: the bytes freed by a removal are
        // not read back as records.
        {"full list, removal before records that end at the payload's end",
         records({{2, t100}, {5, t200}, {6, t194}}), 2, "z",
         records({{5, t200}, {6, t194}, {2, "z"}})},
        {"full list of records of the tag itself", bytes(500, 0x01), 1, "x", records({{1, "x"}})},
    };
    for (const edit_case &c : cases) {
        SCOPED_TRACE(c.name);
        load(c.before);
        // Empty data removes the tag's records and appends nothing.
        ASSERT_EQ(adv_set_tag(c.tag, c.data.size(), c.data.data()), 0);
        EXPECT_EQ(payload(), c.after);
        expect_finalized();
    }
}

TEST(Adv, VerifyRepairsFromTheValidCopy)
{
    adv_init(adv_block);
    ASSERT_EQ(adv_set_tag(1, 5, "first"), 0);
    // Single 512-byte copies are saved here; the cases pair them into blocks, so a result shows
    // which copy it was made from.
    const bytes one(adv_block, adv_block + 512);
    ASSERT_EQ(adv_set_tag(1, 6, "second"), 0);
    const bytes two(adv_block, adv_block + 512);
    adv_init(adv_block);
    const bytes empty(adv_block, adv_block + 512);

    auto block_of = [](const bytes &c1, const bytes &c2) {
        bytes b = c1;
        b.insert(b.end(), c2.begin(), c2.end());
        return b;
    };
    // Flips one bit in a copy taken by value, so the original stays usable. Bytes 0 and 511 belong
    // to the magics, 4 to the checksum, and 8, 100 and 300 to the payload.
    auto damaged = [](bytes c, size_t at) {
        c[at] ^= 0x01;
        return c;
    };

    struct verify_case {
        const char *name;
        bytes block;
        int result;
        bytes copy;
    } cases[] = {
        {"copy 1 checksum wrong", block_of(damaged(one, 100), two), 0, two},
        {"copy 1 head magic wrong", block_of(damaged(one, 0), two), 0, two},
        {"copy 1 tail magic wrong", block_of(damaged(one, 511), two), 0, two},
        {"copy 2 damaged", block_of(one, damaged(two, 300)), 0, one},
        {"both valid, different: copy 1 wins", block_of(one, two), 0, one},
        {"both damaged", block_of(damaged(one, 8), damaged(two, 4)), -1, empty},
        {"all zero", bytes(1024, 0), -1, empty},
    };
    for (const verify_case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char block[1024];
        memcpy(block, c.block.data(), sizeof block);
        // Result 0 means one copy was valid and both halves now equal it; -1 means neither was,
        // and the block is then a fresh empty ADV.
        EXPECT_EQ(adv_verify(block), c.result);
        EXPECT_EQ(bytes(block, block + 512), c.copy);
        EXPECT_EQ(bytes(block + 512, block + 1024), c.copy);
    }
}

TEST(Adv, ApplyOptions)
{
    // One byte more than a record can hold, so setting it fails however empty the block is.
    const std::string long_text(256, 'L');
    struct apply_case {
        const char *name;
        int reset;
        const char *once;
        const char *menu;
        int result;
        std::string err;
        bytes after;
    } cases[] = {
        {"nothing asked", 0, nullptr, nullptr, 0, "", records({{2, "old"}, {1, "boot"}, {9, "n"}})},
        {"reset first, then the boot-once record", 1, "single", nullptr, 0, "",
         records({{1, "single"}})},
        {"clear once, set menu", 0, "", "linux", 0, "", records({{9, "n"}, {2, "linux"}})},
        {"empty label deletes", 0, "new", "", 0, "", records({{9, "n"}, {1, "new"}})},
        {"boot-once too long, menu still set", 0, long_text.c_str(), "x", -1,
         "quintaro: not enough space for boot-once command\n",
         records({{1, "boot"}, {9, "n"}, {2, "x"}})},
        {"both too long", 0, long_text.c_str(), long_text.c_str(), -1,
         "quintaro: not enough space for boot-once command\n"
         "quintaro: not enough space for menu-save label\n",
         records({{2, "old"}, {1, "boot"}, {9, "n"}})},
    };
    for (const apply_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each case, since the edits of the one before would otherwise carry over.
        load(records({{2, "old"}, {1, "boot"}, {9, "n"}}));
        reset_options();
        install_options.reset_adv = c.reset;
        install_options.once_command = c.once;
        install_options.menu_save = c.menu;
        testing::internal::CaptureStderr();
        int result = apply_adv_options();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(payload(), c.after);
        // Holds after a failed option as well: the block must stay valid whatever the result.
        expect_finalized();
    }
    // The options still point into long_text, which ends with this test.
    reset_options();
}
