// The loader's packer and unpacker (the loader's own C code, built for the
// host): what the packer writes unpacks to the same bytes however the
// image's free areas split the stream, at the format's limits too, and a
// cut or damaged stream fails without writing past its output.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/tools/pack_stream.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

// The loader's unpacked code and data, as the build linked them.
bytes loader_code()
{
    std::ifstream in(std::string(KIT_IMAGES_DIR) + "/loader-run.bin", std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

struct round_trip_case {
    const char *name;
    bytes data;
};

std::vector<round_trip_case> round_trip_cases()
{
    bytes far = random_bytes(65536, 7);
    // The first 300 bytes again at the end: a match 65536 - 300 back, at
    // the longest distance the run area allows.
    std::copy(far.begin(), far.begin() + 300, far.end() - 300);
    bytes mixed = random_bytes(4000, 3);
    for (size_t i = 0; i < mixed.size(); i += 7)
        mixed[i] = 0x90; // short matches and repeats among literals
    return {
        {"empty", {}},
        {"one byte", {0x42}},
        {"two equal bytes", {0, 0}},
        {"64 KiB of zeros (longest matches, then repeats)", bytes(65536, 0)},
        {"incompressible", random_bytes(5000, 1)},
        {"a match at the longest distance", far},
        {"literals mixed with short matches", mixed},
    };
}

} // namespace

TEST(Pack, RoundTrips)
{
    for (const auto &c : round_trip_cases()) {
        bytes packed = pack_stream(c.data), out;
        ASSERT_FALSE(packed.empty()) << c.name;
        ASSERT_TRUE(unpack_check(packed, static_cast<uint32_t>(c.data.size()), out)) << c.name;
        EXPECT_TRUE(out == c.data) << c.name;
    }
}

TEST(Pack, LoaderCodeOverAnySplitOfThePieces)
{
    bytes code = loader_code();
    ASSERT_GT(code.size(), 10000u) << "cannot read " << KIT_IMAGES_DIR << "/loader-run.bin";
    bytes packed = pack_stream(code), out;
    // Clearly smaller than the code: the image's free room depends on it.
    EXPECT_LT(packed.size(), code.size() * 7 / 10);
    const std::vector<std::vector<size_t>> splits = {
        {}, {0, 0}, {1, 1}, {0, packed.size() / 2}, {5, 3}, {packed.size() - 1, 0}};
    for (const auto &s : splits) {
        ASSERT_TRUE(unpack_check(packed, static_cast<uint32_t>(code.size()), out, s))
            << "pieces " << (s.empty() ? 0 : s[0]) << ", " << (s.size() > 1 ? s[1] : 0);
        EXPECT_TRUE(out == code);
    }
}

TEST(Pack, CutOrDamagedStreamsFail)
{
    bytes code = loader_code();
    ASSERT_GT(code.size(), 10000u) << "cannot read " << KIT_IMAGES_DIR << "/loader-run.bin";
    bytes packed = pack_stream(code), out;
    auto total = static_cast<uint32_t>(code.size());
    // Cut anywhere: never enough bytes for the whole output.
    for (size_t keep : {size_t(0), size_t(4), packed.size() / 2, packed.size() - 1}) {
        bytes cut(packed.begin(), packed.begin() + static_cast<long>(keep));
        EXPECT_FALSE(unpack_check(cut, total, out)) << "cut to " << keep << " bytes";
    }
    // A damaged byte: the output is never the code, and the unpacker stays
    // inside its buffers (the sanitizer build checks that).
    for (size_t at : {size_t(1), size_t(100), packed.size() / 2, packed.size() - 6}) {
        bytes bad = packed;
        bad[at] ^= 0x5A;
        EXPECT_FALSE(unpack_check(bad, total, out) && out == code) << "damaged byte " << at;
    }
}
