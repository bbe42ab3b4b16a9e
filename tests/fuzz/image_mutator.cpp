// The mutator for disk-image inputs (fuzz_image.h): it changes the stored
// sectors, which in the small seed images are nearly all metadata, and then
// puts btrfs checksums and NTFS fix-ups right, so that a change reaches the
// structures behind them instead of ending at the first check. The changes:
// libFuzzer's own byte mutations inside one sector, a little-endian number
// that file systems like to hold (0, 1, all ones, a sector or block number
// of the image), or a few bytes copied from elsewhere in the image (which
// makes pointers name what another pointer names).
#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_image.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

using fuzz_image::SECTOR;
using fuzz_image::sparse;

struct rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

bool uniform(const fuzz_image::sector &s)
{
    return std::all_of(s.begin(), s.end(), [&](uint8_t b) { return b == s[0]; });
}

// A byte offset into a stored sector picked at random, mostly one that is
// not filled with one value (a journal or log that mkfs filled, which no
// reader looks at).
uint64_t pick_byte(const sparse &image, rng &r)
{
    auto it = image.sectors.begin();
    for (int tries = 0; tries < 8; ++tries) {
        it = image.sectors.begin();
        std::advance(it, r.below(uint32_t(image.sectors.size())));
        if (!uniform(it->second))
            break;
    }
    return uint64_t(it->first) * SECTOR + r.below(SECTOR);
}

void mutate_bytes(sparse *image, rng &r)
{
    uint64_t at = pick_byte(*image, r) & ~uint64_t(SECTOR - 1);
    uint8_t s[SECTOR];
    fuzz_image::read_bytes(*image, at, SECTOR, s);
    // A window of the sector, so that most changes stay small.
    uint32_t from = r.below(SECTOR), len = 1 + r.below(SECTOR - from);
    LLVMFuzzerMutate(s + from, len, len);
    fuzz_image::write_bytes(image, at, SECTOR, s);
}

void put_number(sparse *image, rng &r)
{
    const uint32_t width = 1u << (1 + r.below(3)); // 2, 4 or 8 bytes
    uint64_t v;
    switch (r.below(5)) {
    case 0: v = 0; break;
    case 1: v = 1 + r.below(4); break;
    case 2: v = ~uint64_t(0); break;
    case 3: v = pick_byte(*image, r) / SECTOR; break;           // a sector
    default: v = pick_byte(*image, r) / (SECTOR << r.below(4)); // a block
    }
    uint8_t b[8];
    for (uint32_t i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> 8 * i);
    fuzz_image::write_bytes(image, pick_byte(*image, r) & ~uint64_t(width - 1), width, b);
}

void copy_bytes(sparse *image, rng &r)
{
    const uint32_t len = 2 + r.below(15);
    uint8_t b[16];
    fuzz_image::read_bytes(*image, pick_byte(*image, r), len, b);
    fuzz_image::write_bytes(image, pick_byte(*image, r), len, b);
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed)
{
    sparse image;
    if (!fuzz_image::decode(data, size, &image) || image.sectors.empty())
        return LLVMFuzzerMutate(data, size, max_size);
    rng r{seed | uint64_t(seed) << 32};
    for (uint32_t n = 1 + r.below(3); n; --n) {
        switch (r.below(8)) {
        case 0:
        case 1: put_number(&image, r); break;
        case 2: copy_bytes(&image, r); break;
        default: mutate_bytes(&image, r);
        }
        if (image.sectors.empty())
            break;
    }
    fuzz_image::fix_up(&image);
    std::vector<uint8_t> out = fuzz_image::encode(image);
    if (out.size() > max_size)
        return size; // grew past the limit: keep the input as it was
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
