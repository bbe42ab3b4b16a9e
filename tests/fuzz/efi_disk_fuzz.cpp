// The loader's UEFI disk layer on the stand-in firmware of tests/efi_disk:
// the input makes a few handles (block sizes, alignment, lengths, device
// paths on one or two disks, media flags, partition types), the start
// partition is looked for among them, and reads and writes of any sector
// and count follow, into buffers of exactly their size at any alignment.
// The firmware must never be asked for anything it would go wrong on, and
// what was written reads back.
#include <cstring>
#include <vector>

#include "tests/efi_disk/standin.h"

namespace {

struct input {
    const uint8_t *p;
    size_t n;
    uint64_t take(int bytes)
    {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            if (n) {
                v |= static_cast<uint64_t>(*p++) << (8 * i);
                --n;
            }
        return v;
    }
};

// A length in blocks: small, or near where byte and sector counts wrap.
uint64_t blocks_of(input &in, uint32_t bs)
{
    const uint64_t v = in.take(4);
    switch (in.take(1) & 3) {
    case 0: return UINT64_MAX / bs - (v & 0xffff);
    case 1: return (1ull << 55) / (bs / 512) - (v & 0xff);
    default: return (v & 0xfffff) + 1;
    }
}

// A sector: near the start, near the partition's end, or anywhere.
uint64_t sector_of(input &in, uint64_t sectors)
{
    const uint64_t v = in.take(8);
    switch (in.take(1) & 3) {
    case 0: return v & 0xfff;
    case 1: return sectors - (v & 0x3ff);
    case 2: return (1ull << 55) - (v & 0xff);
    default: return v;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    input in{data, size};
    efi_standin::reset();
    const int handles = static_cast<int>(in.take(1) % 6) + 1;
    for (int i = 0; i < handles; ++i) {
        efi_standin::device d;
        const uint64_t shape = in.take(2);
        d.block_size = static_cast<uint32_t>(((shape & 0x7f) + 1) * 512);
        if (shape & 0x80)
            d.block_size -= static_cast<uint32_t>(in.take(1)); // not whole sectors
        if (!d.block_size)
            d.block_size = 1;
        d.io_align = 1u << (shape >> 8 & 15) % 13; // up to the page size of the bounce buffer
        d.logical_partition = !(shape & 0x1000);
        d.present = !(shape & 0x2000);
        d.xbootldr = shape & 0x4000;
        d.last_block = blocks_of(in, d.block_size < 512 ? 512 : d.block_size) - 1;
        d.path = efi_standin::disk_path(static_cast<uint8_t>(in.take(1) & 1),
                                        static_cast<uint32_t>(in.take(1) & 7));
        efi_standin::add(d);
    }
    const int found = efi_parts_find(efi_standin::handle(static_cast<int>(in.take(1)) % handles));
    if (found < 0 || found > efi_part_count || !efi_standin::fault().empty())
        __builtin_trap();
    for (int op = 0; found && op < 8 && in.n; ++op) {
        efi_part *p = &efi_parts[in.take(1) % static_cast<unsigned>(efi_part_count)];
        const uint64_t sectors = (p->io->media->last_block + 1) * (p->io->media->block_size / 512);
        const uint64_t sector = sector_of(in, sectors);
        const uint32_t count = static_cast<uint32_t>(in.take(2) % 520);
        const size_t skew = in.take(1) & 15;
        const bool write = in.take(1) & 1;
        std::vector<uint8_t> buf(skew + count * 512);
        for (size_t i = 0; i < buf.size(); ++i)
            buf[i] = static_cast<uint8_t>(i ^ op);
        efi_standin::own(buf.data() + skew, count * 512);
        uint8_t *at = buf.data() + skew;
        const int r =
            write ? efi_part_write(p, sector, count, at) : efi_part_read(p, sector, count, at);
        if (!efi_standin::fault().empty() || (r != 0 && r != FS_E_IO && r != FS_E_NOMEM))
            __builtin_trap();
        if (write && r == 0 && count) {
            std::vector<uint8_t> back(count * 512);
            efi_standin::own(back.data(), back.size());
            if (efi_part_read(p, sector, count, back.data()) != 0 ||
                memcmp(back.data(), at, back.size()))
                __builtin_trap();
        }
    }
    return 0;
}
