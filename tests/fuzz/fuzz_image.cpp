/*
 * Turns fuzz inputs into sparse disk images and back, and repairs file-system checks after an
 * image has been changed. decode and from_raw build the sector map that encode writes out again,
 * while read_bytes and write_bytes are the byte-level path to it for the repairs and the disk
 * callbacks. A sector absent from the map stands for zeros, so the repairs can handle blocks that
 * are only partly stored. fuzz_disk passes itself as the context of its C callbacks and refers to
 * the caller's image, so both must stay in place while the disk is in use.
 */
#include "tests/fuzz/fuzz_image.h"

#include <algorithm>
#include <cstring>

namespace fuzz_image {

namespace {

uint32_t get16(const uint8_t *p) { return p[0] | p[1] << 8; }
uint32_t get32(const uint8_t *p) { return get16(p) | get16(p + 2) << 16; }
void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    put16(p, v);
    put16(p + 2, v >> 16);
}
// Byte by byte: g++ 12 at -O3 warns falsely about inserting small arrays.
void put32(std::vector<uint8_t> *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(uint8_t(v >> 8 * i));
}

bool all_zero(const uint8_t *p, size_t n)
{
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

const char MAGIC[4] = {'K', 'F', 'Z', '1'};
// Magic and total take 4 bytes each; a run header is 4 bytes of first sector, 2 of count and 2 of
// zero. RUN_MAX is the largest count its 16-bit field can hold.
enum { HEADER = 8, RUN_HEADER = 8, RUN_MAX = 0xffff };

// crc32c (Castagnoli), as btrfs stores it.
uint32_t crc32c(const uint8_t *p, size_t n)
{
    uint32_t c = ~0u;
    while (n--) {
        c ^= *p++;
        // 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k)
            c = c >> 1 ^ (0x82f63b78u & (0u - (c & 1u)));
    }
    return ~c;
}

// btrfs: the superblock at 64 KiB and its copy at 64 MiB name the fsid and
// node size that tree blocks carry; each of them sums bytes 32 to its end.
enum : uint64_t { BTRFS_SUPER = 65536, BTRFS_MIRROR = 64ull << 20, BTRFS_SUPER_SIZE = 4096 };

void sum_block(sparse *image, uint64_t at, uint32_t size)
{
    // The sum covers the whole block, including sectors that are not stored, which read as zeros.
    // Only the first 4 bytes are written back; size must be at least 32.
    std::vector<uint8_t> block(size);
    read_bytes(*image, at, size, block.data());
    put32(block.data(), crc32c(block.data() + 32, size - 32));
    write_bytes(image, at, 4, block.data());
}

void fix_btrfs(sparse *image)
{
    uint8_t super[BTRFS_SUPER_SIZE];
    read_bytes(*image, BTRFS_SUPER, sizeof super, super);
    // Type 0 at 0xc4 is crc32c, the only checksum computed here, so other images are left alone.
    if (std::memcmp(super + 0x40, "_BHRfS_M", 8) || get16(super + 0xc4) != 0)
        return;
    uint32_t node = get32(super + 0x94);
    // The node size comes from the image itself; requiring a power of two from 4096 to 65536
    // bounds the buffer that sum_block allocates.
    if (node < 4096 || node > 65536 || (node & (node - 1)))
        return;
    for (const auto &[number, data] : image->sectors) {
        uint64_t at = uint64_t(number) * SECTOR;
        // Superblocks carry the fsid at the same offset as tree blocks, but are summed over 4096
        // bytes rather than the node size, so they wait for the loop below.
        if (at % 4096 || at == BTRFS_SUPER || at == BTRFS_MIRROR ||
            std::memcmp(data.data() + 0x20, super + 0x20, 16))
            continue;
        sum_block(image, at, node);
    }
    for (uint64_t at : {BTRFS_SUPER, BTRFS_MIRROR}) {
        uint8_t copy[BTRFS_SUPER_SIZE];
        read_bytes(*image, at, sizeof copy, copy);
        if (!std::memcmp(copy + 0x40, "_BHRfS_M", 8))
            sum_block(image, at, BTRFS_SUPER_SIZE);
    }
}

// NTFS: the last two bytes of every 512 of a FILE or INDX record hold the
// update sequence number; what they stand for is in the array after it.
void fix_record(sparse *image, uint64_t at)
{
    uint8_t head[SECTOR];
    read_bytes(*image, at, SECTOR, head);
    const uint32_t usa = get16(head + 4), count = get16(head + 6);
    // count includes the sequence number itself, so a record has count - 1 sectors, at most 128.
    // The array must end before byte 510, where the first sector's own end mark lies.
    if (count < 2 || count > 129 || usa + 2 * count > SECTOR - 2)
        return;
    std::vector<uint8_t> rec((count - 1) * SECTOR);
    read_bytes(*image, at, uint32_t(rec.size()), rec.data());
    const uint32_t usn = get16(rec.data() + usa);
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t *end = rec.data() + i * SECTOR - 2;
        // An end that still holds the sequence number was not changed, and its saved value must
        // stay. With count 3, bytes 12 34 written at offset 1022 move to usa + 4 and the number
        // returns to 1022.
        if (get16(end) == usn)
            continue;
        std::memcpy(rec.data() + usa + 2 * i, end, 2);
        put16(end, usn);
    }
    write_bytes(image, at, uint32_t(rec.size()), rec.data());
}

void fix_ntfs(sparse *image)
{
    // Numbers are gathered first because fix_record writes through write_bytes, which can add or
    // erase map entries.
    std::vector<uint32_t> records;
    for (const auto &[number, data] : image->sectors)
        if (!std::memcmp(data.data(), "FILE", 4) || !std::memcmp(data.data(), "INDX", 4))
            records.push_back(number);
    for (uint32_t number : records)
        fix_record(image, uint64_t(number) * SECTOR);
}

} // namespace

bool decode(const uint8_t *data, size_t size, sparse *out)
{
    out->sectors.clear();
    if (size < HEADER || std::memcmp(data, MAGIC, 4))
        return false;
    out->total = std::min<uint32_t>(get32(data + 4), MAX_SECTORS);
    for (size_t at = HEADER; at + RUN_HEADER <= size;) {
        uint32_t first = get32(data + at), count = get16(data + at + 4);
        at += RUN_HEADER;
        // Runs before a short one are kept, and decode can still succeed.
        if (size - at < size_t(count) * SECTOR)
            break;
        // Sectors at or past the total are skipped, but at still moves over their data to reach
        // the next run header.
        for (uint32_t i = 0; i < count; ++i, at += SECTOR)
            if (uint64_t(first) + i < out->total)
                out->sectors[first + i].assign(data + at, data + at + SECTOR);
    }
    return out->total != 0;
}

std::vector<uint8_t> encode(const sparse &image)
{
    std::vector<uint8_t> out;
    for (char c : MAGIC)
        out.push_back(uint8_t(c));
    put32(&out, image.total);
    size_t count_at = 0;
    uint32_t next = 0, count = 0;
    for (const auto &[number, data] : image.sectors) {
        // A gap, a full run or the first sector opens a new run: sectors 5, 6 and 9 become a run
        // of 2 at 5 and a run of 1 at 9.
        if (!count || number != next || count == RUN_MAX) {
            if (count)
                put16(out.data() + count_at, count);
            put32(&out, number);
            // Kept as an offset, since out may reallocate as it grows; the count is filled in once
            // the run ends.
            count_at = out.size();
            put32(&out, 0);
            count = 0;
        }
        out.insert(out.end(), data.begin(), data.end());
        ++count;
        next = number + 1;
    }
    if (count)
        put16(out.data() + count_at, count);
    return out;
}

sparse from_raw(const std::vector<uint8_t> &raw)
{
    sparse image;
    // Rounds up, so 513 bytes make 2 sectors, the last padded with zeros.
    image.total = uint32_t((raw.size() + SECTOR - 1) / SECTOR);
    for (size_t at = 0; at < raw.size(); at += SECTOR) {
        sector s(SECTOR, 0);
        std::memcpy(s.data(), raw.data() + at, std::min<size_t>(SECTOR, raw.size() - at));
        if (!all_zero(s.data(), SECTOR))
            image.sectors[uint32_t(at / SECTOR)] = std::move(s);
    }
    return image;
}

void read_bytes(const sparse &image, uint64_t at, uint32_t len, uint8_t *out)
{
    while (len) {
        const uint64_t number = at / SECTOR;
        // Each step stops at a sector's end: 100 bytes from offset 1000 are 24 from sector 1, then
        // 76 from sector 2.
        const uint32_t off = uint32_t(at % SECTOR), n = std::min(len, SECTOR - off);
        // The total is checked before the number is narrowed to 32 bits, so a huge offset cannot
        // wrap round to a stored sector.
        auto it = number < image.total ? image.sectors.find(uint32_t(number)) : image.sectors.end();
        if (it == image.sectors.end())
            std::memset(out, 0, n);
        else
            std::memcpy(out, it->second.data() + off, n);
        at += n, out += n, len -= n;
    }
}

void write_bytes(sparse *image, uint64_t at, uint32_t len, const uint8_t *in)
{
    while (len) {
        const uint64_t number = at / SECTOR;
        const uint32_t off = uint32_t(at % SECTOR), n = std::min(len, SECTOR - off);
        if (number < image->total) {
            sector &s = image->sectors[uint32_t(number)];
            // Gives a newly created entry its zeros; a full sector is unchanged.
            s.resize(SECTOR, 0);
            std::memcpy(s.data() + off, in, n);
            // The erase ends the life of s, so it comes last.
            if (all_zero(s.data(), SECTOR))
                image->sectors.erase(uint32_t(number));
        }
        at += n, in += n, len -= n;
    }
}

void fix_up(sparse *image)
{
    fix_btrfs(image);
    fix_ntfs(image);
}

fuzz_disk::fuzz_disk(const sparse &image) : image_(image)
{
    disk_.read = read_cb;
    disk_.alloc = alloc_cb;
    disk_.ctx = this;
}

int fuzz_disk::read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf)
{
    auto *self = static_cast<fuzz_disk *>(ctx);
    // Subtracting from the total avoids the overflow that sector + count could have.
    if (sector >= self->image_.total || count > self->image_.total - sector)
        return FS_E_IO;
    self->sectors_read_ += count;
    read_bytes(self->image_, sector * SECTOR, count * SECTOR, static_cast<uint8_t *>(buf));
    return FS_OK;
}

void *fuzz_disk::alloc_cb(void *ctx, uint32_t size)
{
    auto *self = static_cast<fuzz_disk *>(ctx);
    // Caps each request at 64 MiB. Blocks come zero-filled, and a size of 0 still yields a
    // distinct pointer.
    if (size > (64u << 20))
        return nullptr;
    self->blocks_.emplace_back(new uint8_t[size ? size : 1]());
    return self->blocks_.back().get();
}

} // namespace fuzz_image
