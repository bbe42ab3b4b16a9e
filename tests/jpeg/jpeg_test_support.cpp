/*
 * Builds small JPEG files from segments, decodes files through the readers, and gathers each
 * outcome in a decode_result that can be compared field by field. Built-in and reference decodes
 * pass through load_checked, which brackets the load with two snapshots of the host's statistics
 * to catch leaks. Input from memory is first registered with the host, then loaded under a fixed
 * "(memory)/" name. In every path finish copies the pixels out and destroys the bitmap, so a
 * result owns its data and can outlive later loads.
 */
#include "tests/jpeg/jpeg_test_support.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>

#include "tests/jpeg/reference_reader.h"
#include "video/readers/jpeg/jpeg.h"

namespace {

// High byte first, as JPEG stores its 16-bit fields: 302 (0x012e) becomes 0x01, 0x2e. Bits above
// the 16th are dropped, so a segment payload may hold at most 65533 bytes for its length to fit.
void put16(bytes &b, size_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

} // namespace

bytes crafted_jpeg::serialise() const
{
    bytes out = {0xff, 0xd8};
    for (const jpeg_segment &s : segments) {
        out.push_back(0xff);
        out.push_back(s.marker);
        // The length counts its own two bytes: a 65-byte table payload is announced as 67.
        if (!s.raw)
            put16(out, s.payload.size() + 2);
        out.insert(out.end(), s.payload.begin(), s.payload.end());
        if (s.marker == 0xda)
            out.insert(out.end(), scan.begin(), scan.end());
    }
    if (eoi) {
        out.push_back(0xff);
        out.push_back(0xd9);
    }
    return out;
}

// Returns the first match, or null. The pointer refers into segments, so adding or removing
// segments can invalidate it.
jpeg_segment *crafted_jpeg::find(uint8_t marker)
{
    for (jpeg_segment &s : segments)
        if (s.marker == marker)
            return &s;
    return nullptr;
}

// The payloads are sized first: appended to a one-byte vector, they make
// g++ 12 at -O3 report a false -Warray-bounds for the move of that byte
// inside libstdc++.
bytes dqt_payload(uint8_t pq_tq, uint8_t value)
{
    bytes b(65, value);
    b[0] = pq_tq;
    return b;
}

// Nothing checks that the counts add up to the number of values, so a test can describe an
// inconsistent table.
bytes dht_payload(uint8_t class_id, const bytes &counts16, const bytes &values)
{
    bytes b;
    b.reserve(1 + counts16.size() + values.size());
    b.push_back(class_id);
    b.insert(b.end(), counts16.begin(), counts16.end());
    b.insert(b.end(), values.begin(), values.end());
    return b;
}

bytes sof0_payload(uint16_t height, uint16_t width,
                   const std::vector<std::array<uint8_t, 3>> &components)
{
    bytes b = {8};
    put16(b, height);
    put16(b, width);
    b.push_back(static_cast<uint8_t>(components.size()));
    for (const auto &c : components)
        b.insert(b.end(), c.begin(), c.end());
    return b;
}

bytes sos_payload(const std::vector<std::array<uint8_t, 2>> &components)
{
    bytes b = {static_cast<uint8_t>(components.size())};
    for (const auto &c : components)
        b.insert(b.end(), c.begin(), c.end());
    b.push_back(0);    // Ss
    b.push_back(0x3f); // Se
    b.push_back(0);    // Ah/Al
    return b;
}

crafted_jpeg minimal_gray(uint16_t width, uint16_t height)
{
    // Four codes of length two, and none of any other length.
    const bytes counts = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    crafted_jpeg j;
    j.segments.push_back({0xdb, dqt_payload(0x00, 1)});
    j.segments.push_back({0xc0, sof0_payload(height, width, {{1, 0x11, 0}})});
    j.segments.push_back({0xc4, dht_payload(0x00, counts, {0, 1, 2, 11})});
    j.segments.push_back({0xc4, dht_payload(0x10, counts, {0x00, 0xf0, 0x01, 0x11})});
    j.segments.push_back({0xda, sos_payload({{1, 0x00}})});
    // Two blocks a byte: DC size 0, EOB, DC size 0, EOB.
    size_t blocks = size_t((width + 7) / 8) * ((height + 7) / 8);
    // Each block takes four bits, and the division rounds up: 17x9 gives 3 * 2 = 6 blocks in 3
    // bytes, while 8x8 gives one block in one byte with four bits left over.
    j.scan.assign((blocks + 1) / 2, 0x00);
    return j;
}

namespace {

// Takes ownership of the bitmap, which must not be used after this call.
decode_result finish(plor_err_t status, plor_video_bitmap *b)
{
    decode_result r;
    r.status = status;
    r.message = plor_host_error_message();
    r.slot_null = b == nullptr;
    if (b) {
        r.width = b->width;
        r.height = b->height;
        const auto *p = static_cast<const uint8_t *>(b->data);
        r.rgb.assign(p, p + size_t(b->width) * b->height * 3);
        plor_video_bitmap_destroy(b);
    }
    return r;
}

} // namespace

namespace {

using handler = plor_err_t (*)(plor_video_bitmap **, const char *);

// Runs one reader on a file name, checking what every load must leave.
decode_result load_checked(handler reader, const char *name)
{
    plor_host_stats before = plor_host_get_stats();
    plor_host_clear_error();
    plor_video_bitmap *b = nullptr;
    plor_err_t status = reader(&b, name);
    // A stray bitmap is reported here but still handed to finish, which destroys it.
    if (status != 0) {
        EXPECT_EQ(b, nullptr) << "a failed load left a bitmap in the slot";
    }
    decode_result r = finish(status, b);
    // Taken only after finish has destroyed the bitmap, which would otherwise count as live.
    plor_host_stats after = plor_host_get_stats();
    EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees)
        << "allocations leaked";
    EXPECT_EQ(after.bitmaps_live, before.bitmaps_live) << "bitmap leaked";
    return r;
}

decode_result load_from_memory(handler reader, const bytes &file)
{
    plor_host_set_memory_file(file.data(), file.size());
    return load_checked(reader, "(memory)/image.jpg");
}

} // namespace

decode_result decode_builtin(const bytes &file) { return load_from_memory(jpeg_load_bitmap, file); }

decode_result decode_reference(const bytes &file)
{
    return load_from_memory(jpeg_reference::load_bitmap, file);
}

decode_result decode_builtin_file(const std::string &path)
{
    return load_checked(jpeg_load_bitmap, path.c_str());
}

decode_result decode_reference_file(const std::string &path)
{
    return load_checked(jpeg_reference::load_bitmap, path.c_str());
}

void expect_same_result(const decode_result &got, const decode_result &reference,
                        const std::string &what)
{
    EXPECT_EQ(got.status, reference.status) << what;
    EXPECT_EQ(got.message, reference.message) << what;
    EXPECT_EQ(got.slot_null, reference.slot_null) << what;
    EXPECT_EQ(got.width, reference.width) << what;
    EXPECT_EQ(got.height, reference.height) << what;
    // Reports only the first differing offset instead of printing whole pixel arrays. If one array
    // is a prefix of the other, that offset is the shorter length.
    if (got.rgb != reference.rgb) {
        size_t at = 0;
        while (at < got.rgb.size() && at < reference.rgb.size() && got.rgb[at] == reference.rgb[at])
            at++;
        ADD_FAILURE() << what << ": pixels differ from byte " << at << " (of " << got.rgb.size()
                      << " and " << reference.rgb.size() << ")";
    }
}

// Unlike load_checked, this neither clears the previous error nor compares statistics.
decode_result decode_with_host(const std::string &path)
{
    plor_video_bitmap *b = nullptr;
    plor_err_t status = plor_host_load_bitmap(path.c_str(), &b);
    return finish(status, b);
}

// The outputs may already be changed when this returns false, so use them only on success.
bool read_pnm(const std::string &path, unsigned &width, unsigned &height, bytes &rgb)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char magic[3] = {};
    unsigned maxval = 0;
    // Exactly one byte is consumed after the maximum value; skipping all whitespace could swallow
    // pixels such as 0x20.
    bool ok = fscanf(f, "%2s %u %u %u", magic, &width, &height, &maxval) == 4 && maxval == 255 &&
              fgetc(f) != EOF;
    bool gray = std::string(magic) == "P5";
    ok = ok && (gray || std::string(magic) == "P6");
    if (ok) {
        size_t n = size_t(width) * height * (gray ? 1 : 3);
        bytes raw(n);
        ok = fread(raw.data(), 1, n, f) == n;
        if (gray) {
            rgb.clear();
            for (uint8_t v : raw)
                rgb.insert(rgb.end(), 3, v);
        } else {
            rgb = std::move(raw);
        }
    }
    fclose(f);
    return ok;
}

// Mismatched or empty input scores 0, so it fails any positive threshold; identical input scores
// 999 to avoid dividing by zero.
double psnr(const bytes &a, const bytes &b)
{
    if (a.size() != b.size() || a.empty())
        return 0;
    double se = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double d = double(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0)
        return 999;
    // If every byte is off by one, se equals the size and the result is about 48.1 dB; off by two
    // gives about 42.1.
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

std::string module_path() { return JPEG_MOD_PATH; }
