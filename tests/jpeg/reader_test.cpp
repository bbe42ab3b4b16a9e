// The reader's steps on small crafted inputs: the transform, colour output,
// bit reading, coefficient decoding, table segments, restarts, and every
// error message.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include "tests/jpeg/jpeg_test_support.h"
#include "tests/support/scratch.h"
#include "video/readers/jpeg/jpeg.h"

namespace {

// A zero-filled decoder reading an in-memory byte string.
struct test_decoder {
    bytes data;
    jpeg_decoder d{};
    explicit test_decoder(bytes input) : data(std::move(input))
    {
        plor_host_clear_error();
        plor_host_set_memory_file(data.data(), data.size());
        d.file = plor_buffile_open("(memory)/t.jpg", 0);
    }
    ~test_decoder()
    {
        for (uint8_t *v : d.huff_values)
            plor_free(v);
        plor_file_close(d.file);
        plor_host_clear_error();
    }
    // Feeds a DHT segment (after its marker) to parse_dht.
    void define(const bytes &payload)
    {
        bytes seg = {uint8_t((payload.size() + 2) >> 8), uint8_t(payload.size() + 2)};
        seg.insert(seg.end(), payload.begin(), payload.end());
        test_decoder t(seg);
        parse_dht(&t.d);
        ASSERT_EQ(plor_errno, 0) << plor_host_error_message();
        for (int s = 0; s < 4; s++) {
            if (!t.d.huff_values[s])
                continue;
            plor_free(d.huff_values[s]);
            d.huff_values[s] = t.d.huff_values[s];
            t.d.huff_values[s] = nullptr;
            memcpy(d.huff_limit[s], t.d.huff_limit[s], sizeof d.huff_limit[s]);
            memcpy(d.huff_offset[s], t.d.huff_offset[s], sizeof d.huff_offset[s]);
            memcpy(d.huff_fast[s], t.d.huff_fast[s], sizeof d.huff_fast[s]);
        }
        plor_host_set_memory_file(data.data(), data.size());
    }
};

const bytes two_bit_counts = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Scan data of the bits given as a string of '0'/'1', padded with 1 bits to
// whole bytes, a 0x00 stuffed after every 0xFF.
bytes bits(const std::string &s)
{
    bytes out;
    for (size_t i = 0; i < s.size(); i += 8) {
        uint8_t b = 0;
        for (size_t j = 0; j < 8; j++)
            b = uint8_t(b << 1 | (i + j < s.size() ? s[i + j] == '1' : 1));
        out.push_back(b);
        if (b == 0xff)
            out.push_back(0x00);
    }
    return out;
}

// The orthonormal inverse DCT of T.81, in floating point.
void reference_idct(const int32_t *in, double *out)
{
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            double sum = 0;
            for (int v = 0; v < 8; v++)
                for (int u = 0; u < 8; u++) {
                    double cu = u ? 1 : M_SQRT1_2, cv = v ? 1 : M_SQRT1_2;
                    sum += cu * cv * in[8 * v + u] * std::cos((2 * x + 1) * u * M_PI / 16) *
                           std::cos((2 * y + 1) * v * M_PI / 16);
                }
            out[8 * y + x] = sum / 4;
        }
}

TEST(InverseDct, DcOnlyBlocksTakeTheFloor)
{
    struct {
        int32_t dc;
        int32_t sample;
    } cases[] = {{-1, 127}, {-9, 126}, {8, 129}, {0, 128}, {-2000, 0}, {2000, 255}};
    for (auto c : cases) {
        int32_t block[64] = {c.dc};
        inverse_dct(block);
        for (int i = 0; i < 64; i++) {
            int32_t v = block[i] + 128;
            EXPECT_EQ(v < 0 ? 0 : v > 255 ? 255 : v, c.sample) << "dc " << c.dc << " entry " << i;
        }
    }
}

TEST(InverseDct, FullPathShiftsWithoutRounding)
{
    // DC -1 and one horizontal AC of 1: every row takes the full transform
    // in the second pass; the shift by 19 takes the floor of values that
    // all lie between -0.3 and 0.05 (rounding would give 0 everywhere).
    int32_t block[64] = {-1, 1};
    inverse_dct(block);
    const int32_t row[8] = {0, 0, -1, -1, -1, -1, -1, -1};
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(block[i], row[i % 8]) << "entry " << i;
}

TEST(InverseDct, MatchesTheExactTransformWithinRounding)
{
    uint32_t seed = 12345;
    auto rnd = [&](int range) {
        seed = seed * 1103515245 + 12345;
        return int32_t((seed >> 16) % (2 * range + 1)) - range;
    };
    for (int round = 0; round < 200; round++) {
        int32_t block[64] = {};
        // Sparse blocks like real ones, and some dense ones.
        int n = round % 4 == 0 ? 64 : 1 + round % 9;
        for (int i = 0; i < n; i++)
            block[round % 4 == 0 ? i : (rnd(31) + 32)] = rnd(round % 2 ? 100 : 600);
        double ref[64];
        reference_idct(block, ref);
        inverse_dct(block);
        for (int i = 0; i < 64; i++)
            ASSERT_NEAR(block[i], ref[i], 3.0) << "round " << round << " entry " << i;
    }
}

// The transform as a plain formula: T over every column, then over every
// row and shifted right by 19, no shortcuts, 64-bit, saturated to 32 bits.
void plain_transform(const int64_t *x, int64_t *y, int stride)
{
    auto X = [&](int i) { return x[i * stride]; };
    int64_t e = 139 * (X(2) + X(6)), t2 = e - 473 * X(6), t3 = e + 196 * X(2);
    int64_t t0 = 256 * (X(0) + X(4)), t1 = 256 * (X(0) - X(4));
    int64_t z1 = X(1) + X(7), z2 = X(3) + X(5), z3 = X(3) + X(7), z4 = X(1) + X(5);
    int64_t z5 = 301 * (z3 + z4), w3 = z5 - 502 * z3, w4 = z5 - 100 * z4;
    int64_t a0 = 76 * X(7) - 230 * z1 + w3, a1 = 526 * X(5) - 656 * z2 + w4;
    int64_t a2 = 787 * X(3) - 656 * z2 + w3, a3 = 384 * X(1) - 230 * z1 + w4;
    int64_t out[8] = {t0 + t3 + a3, t1 + t2 + a2, t1 - t2 + a1, t0 - t3 + a0,
                      t0 - t3 - a0, t1 - t2 - a1, t1 + t2 - a2, t0 + t3 - a3};
    for (int i = 0; i < 8; i++)
        y[i * stride] = out[i];
}

void plain_idct(const int32_t *in, int32_t *out)
{
    int64_t a[64], b[64];
    for (int i = 0; i < 64; i++)
        a[i] = in[i];
    for (int c = 0; c < 8; c++)
        plain_transform(a + c, b + c, 8);
    for (int r = 0; r < 8; r++)
        plain_transform(b + 8 * r, a + 8 * r, 1);
    for (int i = 0; i < 64; i++) {
        int64_t v = a[i] >> 19;
        out[i] = int32_t(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    }
}

TEST(InverseDct, ShortcutsGiveWhatThePlainTransformGives)
{
    // The all-zero-AC shortcuts take x0 x 256 and x0 >> 11 where the plain
    // transform computes and shifts by 19: the same numbers, exactly.
    uint32_t seed = 777;
    auto rnd = [&](uint32_t range) {
        seed = seed * 1664525 + 1013904223;
        return (seed >> 8) % range;
    };
    for (int round = 0; round < 3000; round++) {
        int32_t block[64] = {};
        int32_t magnitude = round % 5 == 4 ? 8000000 : round % 5 == 3 ? 20000 : 1200;
        auto value = [&] { return int32_t(rnd(2 * magnitude + 1)) - magnitude; };
        switch (round % 4) {
        case 0: block[0] = value(); break; // DC only
        case 1:
            for (int r = 0; r < 8; r++)
                block[8 * r] = value();
            break; // first column
        case 2:
            for (int i = 0; i < 8; i++)
                block[i] = value();
            break; // first row
        default:
            for (int n = 1 + int(rnd(12)); n > 0; n--)
                block[rnd(64)] = value();
            break;
        }
        int32_t expect[64];
        plain_idct(block, expect);
        int32_t got[64];
        memcpy(got, block, sizeof got);
        inverse_dct(got);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(got[i], expect[i]) << "round " << round << " entry " << i;
    }
}

TEST(InverseDct, HugeCoefficientsSaturateWithoutOverflow)
{
    int32_t block[64];
    for (int i = 0; i < 64; i++)
        block[i] = (i % 2 ? 1 : -1) * 2147483647;
    inverse_dct(block); // the sanitizer build reports any signed overflow
    int32_t dc[64] = {2147483647};
    inverse_dct(dc);
    EXPECT_EQ(dc[0], 2147483647 >> 3);
}

TEST(EmitMcu, ColourConversionOfTheWorkedTriples)
{
    struct {
        int32_t y, cb, cr;
        uint8_t r, g, b;
    } cases[] = {
        {128, 128, 128, 128, 128, 128},
        {100, 128, 200, 200, 49, 100},
        {200, 128, 0, 20, 255, 200},
        {50, 0, 128, 50, 94, 0},
    };
    for (auto c : cases) {
        jpeg_decoder d{};
        uint8_t pixel[3] = {};
        d.image_width = d.image_height = 1;
        d.component_count = 3;
        d.luma_blocks[0][0] = c.y;
        d.cb_block[0] = c.cb;
        d.cr_block[0] = c.cr;
        d.out_pos = pixel;
        emit_mcu(&d);
        EXPECT_EQ(pixel[0], c.r);
        EXPECT_EQ(pixel[1], c.g);
        EXPECT_EQ(pixel[2], c.b);
    }
}

TEST(EmitMcu, ColourPixelsOfEverySampling)
{
    // One MCU of each sampling, cut to 13 x 11 pixels (all of it for 8 x 8),
    // against the conversion written out pixel by pixel.
    for (int h = 0; h < 2; h++)
        for (int v = 0; v < 2; v++) {
            const unsigned w = h ? 13 : 8, ht = v ? 11 : 8;
            jpeg_decoder d{};
            d.image_width = w;
            d.image_height = ht;
            d.component_count = 3;
            d.h_shift = h;
            d.v_shift = v;
            for (int b = 0; b < 4; b++)
                for (int i = 0; i < 64; i++)
                    d.luma_blocks[b][i] = (i * 7 + b * 61) % 256;
            for (int i = 0; i < 64; i++) {
                d.cb_block[i] = (i * 37) % 256;
                d.cr_block[i] = (255 - i * 11) % 256;
            }
            std::vector<uint8_t> image(w * ht * 3 + 48, 0xee);
            d.out_pos = image.data();
            emit_mcu(&d);
            auto clamp = [](int32_t x) { return x < 0 ? 0 : x > 255 ? 255 : x; };
            for (unsigned y = 0; y < ht; y++)
                for (unsigned x = 0; x < w; x++) {
                    int32_t lum = d.luma_blocks[2 * (y >> 3) + (x >> 3)][8 * (y & 7) + (x & 7)];
                    int p = 8 * int(y >> v) + int(x >> h);
                    int32_t cr = d.cr_block[p] - 128, cb = d.cb_block[p] - 128;
                    int32_t rgb[3] = {clamp(lum + ((359 * cr) >> 8)),
                                      clamp(lum - ((183 * cr + 88 * cb) >> 8)),
                                      clamp(lum + ((454 * cb) >> 8))};
                    for (int k = 0; k < 3; k++)
                        ASSERT_EQ(image[3 * (y * w + x) + k], rgb[k])
                            << "sampling " << (h + 1) << "x" << (v + 1) << " pixel " << x << ","
                            << y;
                }
            for (size_t i = w * ht * 3; i < image.size(); i++)
                ASSERT_EQ(image[i], 0xee) << "wrote past the image at byte " << i;
        }
}

TEST(EmitMcu, WritesOnlyThePartInsideTheImage)
{
    // 17 x 9 with 2x2 sampling: 2 x 1 MCUs of 16 x 16; the second MCU holds
    // one pixel column; both hold 9 rows.
    const unsigned w = 17, h = 9;
    std::vector<uint8_t> image(w * h * 3 + 64, 0xee); // with a guard area
    jpeg_decoder d{};
    d.image_width = w;
    d.image_height = h;
    d.component_count = 1;
    d.h_shift = d.v_shift = 1;
    for (int b = 0; b < 4; b++)
        for (int i = 0; i < 64; i++)
            d.luma_blocks[b][i] = 10 * b + 1;
    d.out_pos = image.data();
    emit_mcu(&d);
    d.mcu_col = 1;
    for (int b = 0; b < 4; b++)
        for (int i = 0; i < 64; i++)
            d.luma_blocks[b][i] = 200 + b;
    d.out_pos = image.data() + 16 * 3;
    emit_mcu(&d);
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            int expect = x == 16 ? 200 + 2 * (y >> 3) : 10 * (2 * (y >> 3) + (x >> 3)) + 1;
            const uint8_t *p = &image[3 * (y * w + x)];
            ASSERT_TRUE(p[0] == expect && p[1] == expect && p[2] == expect)
                << "pixel " << x << "," << y << " = " << int(p[0]) << " expected " << expect;
        }
    for (size_t i = w * h * 3; i < image.size(); i++)
        ASSERT_EQ(image[i], 0xee) << "wrote past the image at byte " << i;
}

// One bit of the scan data: the magnitude of size 1 that receive_extend
// reads is 1 for a 1 bit and -1 for a 0 bit (and 0 at a marker).
int32_t next_bit(jpeg_decoder *d) { return receive_extend(d, 1) > 0 ? 1 : 0; }

TEST(BitReader, UnstuffsAndRejectsMarkers)
{
    {
        test_decoder t({0xff, 0x00, 0x80});
        int32_t v = 0;
        for (int i = 0; i < 9; i++)
            v = 2 * v + next_bit(&t.d);
        EXPECT_EQ(v, 0x1ff); // eight 1 bits of the stuffed byte, then the 1 of 0x80
        EXPECT_EQ(plor_errno, 0);
    }
    {
        test_decoder t({0xff, 0xd0, 0xff, 0x00});
        EXPECT_EQ(next_bit(&t.d), 0);
        EXPECT_EQ(plor_errno, PLOR_ERR_BAD_FILE_TYPE);
        EXPECT_STREQ(plor_host_error_message(), "jpeg: invalid 0xFF in data stream");
        EXPECT_EQ(t.d.bit_count, 0); // the next call goes on after the marker
        EXPECT_EQ(next_bit(&t.d), 1);
    }
}

TEST(ReceiveExtend, WorkedExamples)
{
    struct {
        const char *bits;
        int32_t n, value;
    } cases[] = {{"101", 3, 5},
                 {"010", 3, -5},
                 {"1", 1, 1},
                 {"0", 1, -1},
                 {"00000000000", 11, -2047},
                 {"10000000000", 11, 1024}};
    for (auto c : cases) {
        test_decoder t(bits(c.bits));
        EXPECT_EQ(receive_extend(&t.d, c.n), c.value) << c.bits;
    }
    // Sizes that valid files never use still give a value and read that
    // many bits, without overflowing.
    test_decoder t(bytes(40, 0x00));
    receive_extend(&t.d, 255);
    reset_entropy_state(&t.d); // which puts the position after the last byte used
    EXPECT_EQ(t.d.file->offset, 32u);
}

// Decodes the given blocks' bits with the two-bit tables of minimal_gray,
// quantisation table entry p = p + 1.
struct coefficient_case {
    test_decoder t;
    explicit coefficient_case(const std::string &b) : t(bits(b))
    {
        t.define(dht_payload(0x00, two_bit_counts, {0, 1, 2, 11}));
        t.define(dht_payload(0x10, two_bit_counts, {0x00, 0xf0, 0x01, 0x11}));
        t.d.components[0] = {0, 0, 2};
        for (int p = 0; p < 64; p++)
            t.d.quant_tables[0][p] = uint8_t(p + 1);
    }
    std::array<int32_t, 64> block()
    {
        std::array<int32_t, 64> b;
        b.fill(99);
        decode_block_coefficients(&t.d, 0, b.data());
        return b;
    }
};

TEST(Coefficients, ZrlThenRunZeroLandsAtCodingPosition17)
{
    // DC size 2 value 3; ZRL; run 0 size 1 value 1; EOB.
    coefficient_case c("10"
                       "11"
                       "01"
                       "10"
                       "1"
                       "00");
    auto b = c.block();
    EXPECT_EQ(plor_errno, 0) << plor_host_error_message();
    for (int i = 0; i < 64; i++) {
        int32_t expect = i == 0 ? 3 * 1 : i == 19 /* zigzag(17) */ ? 1 * 18 : 0;
        EXPECT_EQ(b[i], expect) << "natural position " << i;
    }
}

TEST(Coefficients, DcPredictionAndReset)
{
    // Block 1: DC +3, EOB. Block 2: DC size 0, EOB (repeats 3). Block 3
    // after a reset: DC +1, EOB, so 1 and not 4.
    coefficient_case c("10"
                       "11"
                       "00"
                       "00"
                       "00"
                       "111111"
                       "01"
                       "1"
                       "00");
    EXPECT_EQ(c.block()[0], 3);
    auto second = c.block();
    EXPECT_EQ(second[0], 3);
    for (int i = 1; i < 64; i++)
        EXPECT_EQ(second[i], 0);
    reset_entropy_state(&c.t.d); // drops the rest of the byte ("111111")
    EXPECT_EQ(c.block()[0], 1);
    EXPECT_EQ(plor_errno, 0) << plor_host_error_message();
}

TEST(DecodeBlock, SamplesAreTheTransformPlus128Clamped)
{
    // DC-only blocks: every sample alike, the transform's floor shifts.
    struct {
        const char *bits;
        uint8_t q0;
        int32_t sample;
    } dc_cases[] = {
        {"01"
         "0"
         "00",
         1, 127}, // -1
        {"01"
         "0"
         "00",
         9, 126}, // -9
        {"01"
         "1"
         "00",
         8, 129}, // 8
        {"11"
         "11111111111"
         "00",
         255, 255}, // 2047 x 255
        {"11"
         "00000000000"
         "00",
         255, 0}, // -2047 x 255
    };
    for (const auto &c : dc_cases) {
        coefficient_case k(c.bits);
        k.t.d.quant_tables[0][0] = c.q0;
        int32_t block[64];
        decode_block(&k.t.d, 0, block);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(block[i], c.sample) << c.bits << " q " << int(c.q0) << " entry " << i;
    }
    // Blocks with AC coefficients, some samples beyond 0..255.
    for (const char *b : {"10"
                          "11"
                          "10"
                          "1"
                          "11"
                          "0"
                          "10"
                          "1"
                          "00",
                          "11"
                          "10000000000"
                          "10"
                          "1"
                          "11"
                          "1"
                          "00",
                          "11"
                          "01111111111"
                          "11"
                          "0"
                          "01"
                          "10"
                          "0"
                          "00"}) {
        coefficient_case whole(b), parts(b);
        int32_t block[64], expect[64];
        decode_block(&whole.t.d, 0, block);
        decode_block_coefficients(&parts.t.d, 0, expect);
        inverse_dct(expect);
        for (int i = 0; i < 64; i++) {
            int32_t v = expect[i] + 128;
            ASSERT_EQ(block[i], v < 0 ? 0 : v > 255 ? 255 : v) << b << " entry " << i;
        }
        EXPECT_EQ(plor_errno, 0) << plor_host_error_message();
    }
}

TEST(Coefficients, RunPastTheLastPositionFails)
{
    // DC size 0, then four ZRLs: the fourth would reach coding position 64.
    coefficient_case c("00"
                       "01"
                       "01"
                       "01"
                       "01"
                       "00");
    auto b = c.block();
    EXPECT_EQ(plor_errno, PLOR_ERR_BAD_FILE_TYPE);
    EXPECT_STREQ(plor_host_error_message(), "jpeg: too many coefficients in block");
    for (int i = 0; i < 64; i++)
        EXPECT_EQ(b[i], 0);
}

TEST(Coefficients, UndefinedTableFailsAfterSixteenBits)
{
    test_decoder t(bytes(4, 0x00));
    EXPECT_EQ(decode_symbol(&t.d, 1), -1);
    EXPECT_STREQ(plor_host_error_message(), "jpeg: huffman decode fails");
    reset_entropy_state(&t.d);
    EXPECT_EQ(t.d.file->offset, 2u);
}

TEST(TableSegments, DhtAndDqtVariants)
{
    {
        // One DHT segment with a DC and an AC table; class nibbles 2 and 3
        // count as DC and AC.
        bytes p = dht_payload(0x21, two_bit_counts, {5, 6, 7, 8});
        bytes ac = dht_payload(0x31, two_bit_counts, {9, 10, 11, 12});
        p.insert(p.end(), ac.begin(), ac.end());
        test_decoder t({});
        t.define(p);
        ASSERT_NE(t.d.huff_values[1], nullptr);
        ASSERT_NE(t.d.huff_values[3], nullptr);
        EXPECT_EQ(t.d.huff_values[1][0], 5);
        EXPECT_EQ(t.d.huff_values[3][3], 12);
        EXPECT_EQ(t.d.huff_values[0], nullptr);
        // Defined again: only the second table is left.
        t.define(dht_payload(0x01, two_bit_counts, {1, 2, 3, 4}));
        EXPECT_EQ(t.d.huff_values[1][0], 1);
    }
    {
        // All counts 0: accepted, and every code fails.
        test_decoder t(bytes(4, 0));
        t.define(dht_payload(0x00, bytes(16, 0), {}));
        EXPECT_EQ(decode_symbol(&t.d, 0), -1);
        EXPECT_STREQ(plor_host_error_message(), "jpeg: huffman decode fails");
    }
    {
        // DQT of length 132 defines tables 0 and 1.
        bytes seg = {0, 132};
        bytes t0 = dqt_payload(0x00, 3), t1 = dqt_payload(0x01, 7);
        seg.insert(seg.end(), t0.begin(), t0.end());
        seg.insert(seg.end(), t1.begin(), t1.end());
        test_decoder t(seg);
        parse_dqt(&t.d);
        EXPECT_EQ(plor_errno, 0);
        EXPECT_EQ(t.d.quant_tables[0][63], 3);
        EXPECT_EQ(t.d.quant_tables[1][0], 7);
    }
}

TEST(TableSegments, CutOffRedefinitionLeavesTheSlotUndefined)
{
    // A 200-value table, then a redefinition whose values are cut off: the
    // old limits must not be used with the new, smaller array.
    bytes counts(16, 0);
    counts[7] = 200;
    test_decoder t(bytes(8, 0x00));
    t.define(dht_payload(0x00, counts, bytes(200, 1)));
    bytes cut = {0, 2 + 17 + 100, 0x00}; // claims 100 values, holds none
    cut.insert(cut.end(), {0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0});
    test_decoder r(cut);
    r.d.huff_values[0] = t.d.huff_values[0];
    t.d.huff_values[0] = nullptr;
    memcpy(r.d.huff_limit, t.d.huff_limit, sizeof r.d.huff_limit);
    memcpy(r.d.huff_offset, t.d.huff_offset, sizeof r.d.huff_offset);
    parse_dht(&r.d);
    for (int l = 0; l < 16; l++)
        EXPECT_EQ(r.d.huff_limit[0][l], 0);
    EXPECT_EQ(decode_symbol(&r.d, 0), -1); // fails, and reads no values
}

// ---- Whole files ---------------------------------------------------------

TEST(LoadBitmap, MinimalFilesDecode)
{
    {
        decode_result r = decode_builtin({0xff, 0xd8, 0xff, 0xd9});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.slot_null);
    }
    {
        // Empty APP0, a COM, and one 8 x 8 block of DC 0: mid grey.
        crafted_jpeg j = minimal_gray();
        j.segments.insert(j.segments.begin(), {0xe0, {}});
        j.segments.insert(j.segments.begin(), {0xfe, {'h', 'i'}});
        decode_result r = decode_builtin(j.serialise());
        ASSERT_EQ(r.status, 0) << r.message;
        ASSERT_EQ(r.width, 8u);
        EXPECT_EQ(r.rgb, bytes(8 * 8 * 3, 128));
    }
}

TEST(LoadBitmap, RestartIntervalOfOneResumesAtColumnOne)
{
    // 16 x 16 grey, two MCUs a row, DRI 1, quantiser 16: each MCU codes a
    // DC difference of +1, so with the predictor reset at every restart
    // each MCU has DC 16 (16 x 256 >> 11 = 2: sample 130). Without resets
    // the MCUs would climb to 132, 134, 136; resumed at the wrong column,
    // part of the bitmap would stay 0.
    crafted_jpeg j = minimal_gray(16, 16);
    j.segments[0] = {0xdb, dqt_payload(0x00, 16)};
    j.segments.insert(j.segments.begin() + 1, {0xdd, {0, 1}});
    j.scan.clear();
    for (int mcu = 0; mcu < 4; mcu++) {
        bytes b = bits("01"
                       "1"
                       "00");
        j.scan.insert(j.scan.end(), b.begin(), b.end());
        if (mcu < 3)
            j.scan.insert(j.scan.end(), {0xff, uint8_t(0xd0 + mcu)});
    }
    decode_result r = decode_builtin(j.serialise());
    ASSERT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rgb, bytes(16 * 16 * 3, 130));
}

TEST(LoadBitmap, MarkersAreReadFromTheFirstByteTheScanDidNotUse)
{
    // 16 x 8 grey, DRI 1: two MCUs with a restart marker between them.
    // After each MCU's data come bytes the scan does not need, then the
    // marker; the marker loop reads on from the byte after the last one
    // whose bits were used, whatever the reader read ahead. A stuffed 0xFF
    // counts two bytes, both in the data used and in the bytes given back.
    // FF 00 read as a marker is a segment of marker code 0, skipped by its
    // length: read from the right byte, the load goes on and succeeds.
    const bytes plain = bits("00"
                             "00"); // DC 0, EOB
    const bytes stuffed = bits("11"
                               "11111111111"
                               "00"); // FF 00 F9
    const std::vector<bytes> extra = {
        {},
        {0x00},
        {0x5a},
        {0xff, 0x00},
        {0x00, 0xff, 0x00},
        {0xff, 0x00, 0xff, 0x00},
        bytes(9, 0x00),
        {0xff, 0xd1},
        {0x00, 0xff, 0xd9},
        {0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00},
        {0xff, 0x00, 0x00, 0x04, 0x12, 0x34},
        {0xff, 0x00, 0x00, 0x06, 0xff, 0x00, 0xff, 0x00},
        {0xff, 0x00, 0x00, 0x0c, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x00},
    };
    std::map<std::string, int> outcomes;
    for (const bytes &data : {plain, stuffed})
        for (const bytes &first : extra)
            for (const bytes &last : extra) {
                crafted_jpeg j = minimal_gray(16, 8);
                j.segments.insert(j.segments.begin() + 1, {0xdd, {0, 1}});
                j.scan = data;
                j.scan.insert(j.scan.end(), first.begin(), first.end());
                j.scan.insert(j.scan.end(), {0xff, 0xd0});
                j.scan.insert(j.scan.end(), data.begin(), data.end());
                j.scan.insert(j.scan.end(), last.begin(), last.end());
                bytes file = j.serialise();
                decode_result r = decode_builtin(file);
                expect_same_result(r, decode_reference(file),
                                   "after " + std::to_string(first.size()) + " and " +
                                       std::to_string(last.size()) + " bytes");
                outcomes[r.message]++;
            }
    // The bytes after the data decide the outcome: success, and failures of
    // more than one kind.
    EXPECT_GE(outcomes[""], 2 * 4 * 4);
    EXPECT_GT(outcomes.size(), 2u);
}

TEST(LoadBitmap, ComponentsMissingFromTheScanUseTheirZeroTables)
{
    // A colour frame whose scan names some component twice: the ones it
    // leaves out keep DC and AC table slot 0, a DC table, and its values
    // serve as AC symbols (run and size) for their AC coefficients. Its
    // values 0x12 and 0x21 are sizes 18 and 33 as DC symbols.
    const std::vector<std::array<uint8_t, 2>> scans[] = {
        {{1, 0x00}, {1, 0x00}, {1, 0x00}},
        {{1, 0x00}, {2, 0x00}, {2, 0x00}},
        {{3, 0x00}, {3, 0x00}, {3, 0x00}},
        {{2, 0x00}, {3, 0x00}, {1, 0x00}},
    };
    uint32_t seed = 99;
    int decoded = 0;
    for (const auto &scan : scans) {
        for (int round = 0; round < 20; round++) {
            crafted_jpeg j = minimal_gray(32, 8);
            j.find(0xc0)->payload = sof0_payload(8, 32, {{1, 0x21, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
            j.find(0xda)->payload = sos_payload(scan);
            j.find(0xc4)->payload = dht_payload(0x00, two_bit_counts, {0, 1, 0x12, 0x21});
            // Two MCUs of two luma blocks (DC +1, a 1, end of block) and two
            // chroma blocks whose AC codes, read with the DC table, are end
            // of block, size 1, run 1 size 2 and run 2 size 1: a few
            // coefficients of random values each.
            std::string b;
            for (int mcu = 0; mcu < 2; mcu++) {
                b += "01"
                     "1"
                     "10"
                     "1"
                     "00"
                     "01"
                     "1"
                     "10"
                     "1"
                     "00";
                for (int chroma = 0; chroma < 2; chroma++) {
                    b += "01"
                         "1";
                    for (int k = 0; k < 1 + round % 5; k++) {
                        seed = seed * 1664525 + 1013904223;
                        std::string value = (seed >> 29) & 1 ? "1" : "0";
                        switch ((seed >> 26) % 3) {
                        case 0: b += "10" + value + ((seed >> 28) & 1 ? "1" : "0"); break;
                        case 1: b += "11" + value; break;
                        default: b += "01" + value; break;
                        }
                    }
                    b += "00";
                }
            }
            j.scan = bits(b);
            bytes file = j.serialise();
            decode_result r = decode_builtin(file);
            expect_same_result(r, decode_reference(file), "round " + std::to_string(round));
            decoded += r.status == 0;
        }
    }
    EXPECT_GT(decoded, 0);
}

TEST(LoadBitmap, ErrorsLeaveTheSlotNull)
{
    struct error_case {
        const char *name;
        std::function<void(crafted_jpeg &)> change;
        const char *message;
        plor_err_t status = PLOR_ERR_BAD_FILE_TYPE;
    };
    auto replace = [](uint8_t marker, bytes payload) {
        return [=](crafted_jpeg &j) { j.find(marker)->payload = payload; };
    };
    auto append = [](uint8_t marker, uint8_t extra) {
        return [=](crafted_jpeg &j) { j.find(marker)->payload.push_back(extra); };
    };
    auto insert_front = [](uint8_t marker, bytes payload, bool raw = false) {
        return [=](crafted_jpeg &j) {
            j.segments.insert(j.segments.begin(), {marker, payload, raw});
        };
    };
    const std::vector<error_case> cases = {
        {"dht id 2", replace(0xc4, dht_payload(0x02, two_bit_counts, {0, 1, 2, 3})),
         "jpeg: too many huffman tables"},
        {"dht extra byte", append(0xc4, 0), "jpeg: extra byte in huffman table"},
        {"dqt 16-bit", replace(0xdb, dqt_payload(0x10, 1)),
         "jpeg: only 8-bit precision is supported"},
        {"dqt id 2", replace(0xdb, dqt_payload(0x02, 1)), "jpeg: too many quantization tables"},
        {"dqt extra byte", append(0xdb, 0), "jpeg: extra byte in quantization table"},
        {"sof precision 12", [](crafted_jpeg &j) { j.find(0xc0)->payload[0] = 12; },
         "jpeg: only 8-bit precision is supported"},
        {"sof width 0", replace(0xc0, sof0_payload(8, 0, {{1, 0x11, 0}})),
         "jpeg: invalid image size"},
        {"sof two components", replace(0xc0, sof0_payload(8, 8, {{1, 0x11, 0}, {2, 0x11, 0}})),
         "jpeg: component count must be 1 or 3"},
        {"sof ids 0 1 2",
         replace(0xc0, sof0_payload(8, 8, {{0, 0x11, 0}, {1, 0x11, 0}, {2, 0x11, 0}})),
         "jpeg: invalid index"},
        {"sof luma 3x1", replace(0xc0, sof0_payload(8, 8, {{1, 0x31, 0}})),
         "jpeg: sampling method not supported"},
        {"sof chroma 2x1",
         replace(0xc0, sof0_payload(8, 8, {{1, 0x22, 0}, {2, 0x21, 0}, {3, 0x11, 0}})),
         "jpeg: sampling method not supported"},
        {"sof extra byte", append(0xc0, 0), "jpeg: extra byte in sof"},
        {"sof table 2", replace(0xc0, sof0_payload(8, 8, {{1, 0x11, 2}})),
         "jpeg: invalid quantization table number"},
        {"dri length 5", insert_front(0xdd, {0, 1, 0}), "jpeg: DRI marker length must be 4"},
        {"sos two components", replace(0xda, sos_payload({{1, 0x00}, {2, 0x00}})),
         "jpeg: component count must be 1 or 3"},
        {"sos id 4", replace(0xda, sos_payload({{4, 0x00}})), "jpeg: invalid index"},
        {"sos table 2", replace(0xda, sos_payload({{1, 0x20}})),
         "jpeg: invalid huffman table number"},
        {"sos extra byte", append(0xda, 0), "jpeg: extra byte in sos"},
        {"marker in data",
         [](crafted_jpeg &j) {
             j.scan = {0xff, 0xd3};
         },
         "jpeg: invalid 0xFF in data stream"},
        {"undefined ac table",
         [](crafted_jpeg &j) {
             j.find(0xda)->payload = sos_payload({{1, 0x01}});
             j.scan = {0, 0, 0, 0};
         },
         "jpeg: huffman decode fails"},
        {"restart before scan", insert_front(0xd0, {}, true), "jpeg: restart marker outside scan"},
        {"second frame",
         [](crafted_jpeg &j) {
             j.scan.insert(j.scan.end(), {0xff, 0xc0, 0, 11, 8, 0, 16, 0, 16, 1, 1, 0x11, 0});
         },
         "jpeg: frame header after start of scan"},
        {"second scan",
         [](crafted_jpeg &j) {
             j.scan.insert(j.scan.end(), {0xff, 0xda, 0, 8, 1, 1, 0, 0, 63, 0});
         },
         "jpeg: more than one scan"},
        {"skip length 0", insert_front(0xe1, {0, 0}, true), "jpeg: invalid maker"},
        {"skip length 1", insert_front(0xe1, {0, 1}, true), "jpeg: invalid maker"},
        {"no end of image", [](crafted_jpeg &j) { j.eoi = false; }, "jpeg: invalid maker"},
        {"scan before frame", [](crafted_jpeg &j) { j.segments.erase(j.segments.begin() + 1); },
         "invalid bitmap size 0x0", PLOR_ERR_BAD_ARGUMENT},
    };
    for (const error_case &c : cases) {
        crafted_jpeg j = minimal_gray();
        c.change(j);
        decode_result r = decode_builtin(j.serialise());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(plor_errno, c.status) << c.name;
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_TRUE(r.slot_null) << c.name;
    }
    // Not a JPEG file: the first byte not 0xFF raises "invalid maker" first,
    // and the host keeps that first message.
    struct {
        bytes file;
        const char *message;
    } starts[] = {{{0x00, 0xd8, 0xff, 0xd9}, "jpeg: invalid maker"},
                  {{0xff, 0xd9}, "jpeg: invalid jpeg file"},
                  {{}, "jpeg: invalid maker"}};
    for (const auto &s : starts) {
        decode_result r = decode_builtin(s.file);
        EXPECT_EQ(r.status, PLOR_ERR_BAD_FILE_TYPE);
        EXPECT_EQ(r.message, s.message);
        EXPECT_TRUE(r.slot_null);
    }
}

// A small file whose frame is far larger than its data: past the end of the
// file the scan reads zeros, so every block left decodes alike and the load
// is bound to fail. What zero bits decode to is each table's first value.
struct large_frame_case {
    const char *name;
    bool colour;
    bytes dc_values, ac_values;         // four values each, for the codes 00 01 10 11
    std::vector<std::string> intervals; // the data bits of each restart interval;
                                        // the last one runs into the end of the file
    uint16_t restart_interval = 0;
    bytes chroma_ac_values = {}; // when given, the chroma's AC table (id 1)
    bool end_with_ff = false;    // the file ends with a data byte 0xFF
};

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

bytes large_frame_file(const large_frame_case &c, uint16_t width, uint16_t height)
{
    crafted_jpeg j;
    j.eoi = false;
    bool chroma_table = !c.chroma_ac_values.empty();
    j.segments.push_back({0xdb, dqt_payload(0x00, 2)});
    if (c.colour)
        j.segments.push_back(
            {0xc0, sof0_payload(height, width, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}})});
    else
        j.segments.push_back({0xc0, sof0_payload(height, width, {{1, 0x11, 0}})});
    j.segments.push_back({0xc4, dht_payload(0x00, two_bit_counts, c.dc_values)});
    j.segments.push_back({0xc4, dht_payload(0x10, two_bit_counts, c.ac_values)});
    if (chroma_table) {
        j.segments.push_back({0xc4, dht_payload(0x01, two_bit_counts, c.dc_values)});
        j.segments.push_back({0xc4, dht_payload(0x11, two_bit_counts, c.chroma_ac_values)});
    }
    if (c.restart_interval)
        j.segments.push_back(
            {0xdd, {uint8_t(c.restart_interval >> 8), uint8_t(c.restart_interval)}});
    uint8_t chroma = chroma_table ? 0x11 : 0x00;
    if (c.colour)
        j.segments.push_back({0xda, sos_payload({{1, 0x00}, {2, chroma}, {3, chroma}})});
    else
        j.segments.push_back({0xda, sos_payload({{1, 0x00}})});
    for (size_t i = 0; i + 1 < c.intervals.size(); i++) {
        bytes b = bits(c.intervals[i]); // padded with 1 bits, as encoders do
        j.scan.insert(j.scan.end(), b.begin(), b.end());
        j.scan.insert(j.scan.end(), {0xff, uint8_t(0xd0 + i % 8)});
    }
    // The last interval's bits padded with 0 bits to a whole byte.
    std::string last = c.intervals.back();
    last += std::string((8 - last.size() % 8) % 8, '0');
    bytes b = bits(last);
    if (c.end_with_ff && b.size() >= 2 && b[b.size() - 2] == 0xff && b.back() == 0x00)
        b.pop_back(); // the file ends before the 0xFF's stuffed zero byte
    j.scan.insert(j.scan.end(), b.begin(), b.end());
    return j.serialise();
}

std::vector<large_frame_case> large_frame_cases()
{
    const bytes dc = {0, 1, 2, 11};
    // AC tables, by what their code 00 (all zero bits) gives, and a block
    // of data that decodes cleanly with each: DC +1, one coefficient, EOB.
    const bytes eob_first = {0x00, 0xf0, 0x01, 0x11}; // end of block
    const std::string eob_block = "01"
                                  "1"
                                  "10"
                                  "1"
                                  "00";
    const bytes zrl_first = {0xf0, 0x00, 0x01, 0x11}; // 16 zeros: past position 63
    const bytes run_first = {0x30, 0x00, 0x01, 0x11}; // 3 zeros and a 0: past 63
    const std::string eob01_block = "01"
                                    "1"
                                    "10"
                                    "1"
                                    "01";
    const bytes one_first = {0x01, 0x00, 0xf0, 0x11}; // a -1 at every position to 63
    const std::string one_block = "01"
                                  "1"
                                  "00"
                                  "1"
                                  "01";
    const std::string colour_mcus = repeat(eob_block, 6 * 3);
    const std::string mixed_mcu = repeat(eob01_block, 4) + repeat(eob_block, 2);
    return {
        {"colour, zero bits end blocks", true, dc, eob_first, {colour_mcus + "01"}},
        {"colour, zero bits run past the block",
         true,
         dc,
         zrl_first,
         {repeat(eob01_block, 18) + "01"}},
        {"grey, short runs past the block", false, dc, run_first, {repeat(eob01_block, 5) + "0"}},
        {"grey, zero bits fill the block", false, dc, one_first, {repeat(one_block, 5) + "01"}},
        {"grey, zero bits give DC size 11",
         false,
         {11, 0, 1, 2},
         eob_first,
         {repeat("10"
                 "1"
                 "10"
                 "1"
                 "00",
                 5) +
          "1"}},
        {"grey, zero bits give DC size 255",
         false,
         {255, 0, 1, 2},
         one_first,
         {repeat("10"
                 "1"
                 "00"
                 "1"
                 "01",
                 5)}},
        {"grey, no data", false, dc, zrl_first, {""}},
        {"grey, last byte 0xFF, zero bits end blocks",
         false,
         dc,
         eob_first,
         {repeat(eob_block, 4) + "11"
                                 "111111"},
         0,
         {},
         true},
        {"grey, last byte 0xFF, zero bits run past",
         false,
         dc,
         zrl_first,
         {repeat(eob01_block, 4) + "11"
                                   "111111"},
         0,
         {},
         true},
        {"colour, restarts, zero bits end blocks",
         true,
         dc,
         eob_first,
         {colour_mcus, repeat(eob_block, 7)},
         3},
        {"colour, restarts, zero bits run past",
         true,
         dc,
         zrl_first,
         {repeat(eob01_block, 18), repeat(eob01_block, 7)},
         3},
        // The data end on a byte boundary in the last block of an MCU, whose
        // chroma end of block comes from the zeros past the end: when that
        // MCU ends its interval no further MCU is decoded, so the luma's
        // zero runs never count; when it does not, the next MCU's do.
        {"colour, data end with the interval",
         true,
         dc,
         zrl_first,
         {mixed_mcu, repeat(eob01_block, 4) + eob_block +
                         "01"
                         "1"
                         "10"
                         "1"},
         1,
         eob_first},
        {"colour, data end within the interval",
         true,
         dc,
         zrl_first,
         {mixed_mcu + mixed_mcu, repeat(eob01_block, 4) + eob_block +
                                     "01"
                                     "1"
                                     "10"
                                     "1"},
         2,
         eob_first},
    };
}

TEST(LoadBitmap, LargeFrameOfASmallFileFailsAsItDidAndCostsLittle)
{
    scratch_dir dir;
    for (const large_frame_case &c : large_frame_cases()) {
        SCOPED_TRACE(c.name);
        // A frame the reference reader decodes in full in a moment gives the
        // first message; the reader gives the same one, and the same for a
        // frame of 16000 x 16000 pixels (768 MB of bitmap).
        bytes small = large_frame_file(c, 320, 240);
        decode_result expect = decode_reference(small);
        ASSERT_NE(expect.status, 0);
        expect_same_result(decode_builtin(small), expect, "320 x 240");

        std::string path = dir.path() + "/large.jpg";
        bytes large = large_frame_file(c, 16000, 16000);
        ASSERT_TRUE(write_file(path, large.data(), large.size()));
        child_result r = run_in_child([&] {
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            decode_result got = decode_builtin_file(path);
            getrusage(RUSAGE_SELF, &after);
            auto seconds = [](const rusage &u) {
                return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
            };
            return std::to_string(got.status) + "\n" + got.message + "\n" +
                   std::to_string(seconds(after) - seconds(before)) + "\n" +
                   std::to_string(after.ru_maxrss - before.ru_maxrss) + "\n";
        });
        ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
        std::istringstream lines(r.report);
        std::string status, message, cpu, rss_kb;
        std::getline(lines, status);
        std::getline(lines, message);
        std::getline(lines, cpu);
        std::getline(lines, rss_kb);
        EXPECT_EQ(status, std::to_string(expect.status));
        EXPECT_EQ(message, expect.message);
        // Decoding every block took seconds and wrote every pixel: 768 MB.
        // The sanitizers' shadow of the bitmap alone is an eighth of that.
        EXPECT_LT(std::stod(cpu), 0.5) << "seconds of processor time";
        EXPECT_LT(std::stol(rss_kb), 192 * 1024) << "KiB more memory";
    }
}

TEST(LoadBitmap, EveryCutOffFileFails)
{
    crafted_jpeg j = minimal_gray(24, 16);
    j.segments.insert(j.segments.begin(), {0xe0, {'J', 'F', 'I', 'F', 0}});
    j.segments.insert(j.segments.begin() + 1, {0xfe, {}});
    j.segments.insert(j.segments.begin() + 2, {0xdd, {0, 2}});
    j.scan = {0x00, 0xff, 0xd0, 0x00, 0xff, 0xd1, 0x00};
    bytes whole = j.serialise();
    ASSERT_EQ(decode_builtin(whole).status, 0);
    for (size_t n = 0; n < whole.size(); n++) {
        bytes cut(whole.begin(), whole.begin() + long(n));
        decode_result r = decode_builtin(cut);
        EXPECT_NE(r.status, 0) << "cut at " << n;
        EXPECT_TRUE(r.slot_null) << "cut at " << n;
    }
}

TEST(LoadBitmap, OutOfMemoryAtEveryAllocation)
{
    bytes file = minimal_gray(16, 16).serialise();
    for (int ok = 0; ok < 8; ok++) {
        plor_host_fail_allocations_after(ok);
        decode_result r = decode_builtin(file);
        plor_host_fail_allocations_after(-1);
        if (r.status == 0) {
            EXPECT_GE(ok, 4) << "succeeded with too few allocations";
            continue;
        }
        EXPECT_EQ(r.status, PLOR_ERR_OUT_OF_MEMORY) << ok;
        EXPECT_EQ(r.message, "out of memory") << ok;
    }
}

TEST(LoadBitmap, ReadersRegisterAndUnregister)
{
    int before = plor_host_reader_count();
    plor_mod_init();
    EXPECT_EQ(plor_host_reader_count(), before + 2);
    plor_video_bitmap_reader *jpg = plor_host_find_reader("a/B.JPG");
    plor_video_bitmap_reader *jpeg = plor_host_find_reader("x.jpeg");
    ASSERT_NE(jpg, nullptr);
    ASSERT_NE(jpeg, nullptr);
    EXPECT_STREQ(jpg->extension, ".jpg");
    EXPECT_STREQ(jpeg->extension, ".jpeg");
    EXPECT_EQ(jpg->reader, &jpeg_load_bitmap);
    EXPECT_EQ(plor_host_find_reader("x.png"), nullptr);
    plor_mod_fini();
    EXPECT_EQ(plor_host_reader_count(), before);
}

TEST(Host, KeepsTheFirstMessageWhileAnErrorIsPending)
{
    plor_host_clear_error();
    plor_error(PLOR_ERR_BAD_FILE_TYPE, "jpeg: first");
    EXPECT_EQ(plor_error(PLOR_ERR_OUT_OF_MEMORY, "later"), PLOR_ERR_OUT_OF_MEMORY);
    EXPECT_STREQ(plor_host_error_message(), "jpeg: first");
    plor_host_clear_error();
    EXPECT_EQ(plor_errno, 0);
    EXPECT_STREQ(plor_host_error_message(), "");
}

TEST(Host, ReadsPastTheEndMoveThePositionOn)
{
    // In memory and on disk, the disk file larger than the host's buffered
    // window (32 KiB) so that reads cross windows and seeks go back.
    bytes data(100003);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 131 + (i >> 9));
    scratch_dir dir;
    std::string path = dir.path() + "/data.bin";
    ASSERT_TRUE(write_file(path, data.data(), data.size()));
    plor_host_set_memory_file(data.data(), data.size());
    for (const std::string &name : {std::string("(memory)/x"), path}) {
        SCOPED_TRACE(name);
        plor_file_t f = plor_buffile_open(name.c_str(), 0);
        ASSERT_NE(f, nullptr) << plor_host_error_message();
        // (position, count) in order; each read is checked against the data.
        const std::pair<uint64_t, size_t> reads[] = {
            {0, 1},   {32766, 1},  {32767, 1},  {32768, 1}, {32760, 20}, {5, 70000},  {65535, 2},
            {100, 3}, {99990, 13}, {100002, 1}, {99999, 8}, {100003, 1}, {200000, 4}, {1, 1}};
        for (auto [at, count] : reads) {
            bytes buf(count, 0x5a);
            plor_file_seek(f, at);
            plor_ssize_t n = plor_file_read(f, buf.data(), count);
            size_t expect = at >= data.size() ? 0 : std::min(count, size_t(data.size() - at));
            ASSERT_EQ(n, plor_ssize_t(expect)) << "at " << at;
            EXPECT_EQ(f->offset, at + count) << "at " << at;
            ASSERT_TRUE(
                std::equal(buf.begin(), buf.begin() + long(expect), data.begin() + long(at)))
                << "at " << at;
        }
        // Reading on at the end keeps moving forward.
        uint8_t b[2];
        plor_file_seek(f, data.size() - 1);
        EXPECT_EQ(plor_file_read(f, b, 2), 1);
        EXPECT_EQ(plor_file_read(f, b, 2), 0);
        EXPECT_EQ(f->offset, data.size() + 3);
        plor_file_close(f);
    }
}

} // namespace
