/*
 * Calls come in through the boot services table and through the block I/O table of each device,
 * and all of them work on one shared state object. A read or write first goes through check, which
 * counts it and keeps the first broken rule; a refused request moves no data. Written blocks are
 * stored per device and all other bytes are computed from pattern, so a large device costs no
 * memory until it is written. A buffer has to be known through own, heap_alloc or efi_pages before
 * a request may use it. Handles come from add and are valid until the next reset.
 */
#include "tests/efi_disk/standin.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

extern "C" {
#include "images/loader/core/mem.h"
}

namespace efi_standin {
namespace {

// end is one past the last byte: 4096 bytes at 0x1000 are {0x1000, 0x2000}.
struct region {
    uintptr_t start, end;
};

// The address of this object serves as the device's handle, and io.media points back into it, so
// it must stay where add created it.
struct dev_state {
    device d;
    efi_block_io_media media{};
    efi_block_io io{};
    uint8_t info[128] = {};
    // Each value holds exactly one block of block_size bytes.
    std::map<uint64_t, std::vector<uint8_t>> written; // by block
};

struct state {
    std::vector<std::unique_ptr<dev_state>> devs;
    std::vector<region> owned;
    std::vector<std::unique_ptr<uint8_t[]>> heap;
    // Pages outlive reset(): the layer keeps its bounce buffer for good.
    std::vector<std::unique_ptr<uint8_t[], decltype(&free)>> pages;
    // Kept across reset() together with pages, so that a buffer held from an earlier test still
    // counts as owned.
    std::vector<region> page_regions;
    std::string fault;
    uint64_t requests = 0;
};

state &st()
{
    static state s;
    return s;
}

void note(const std::string &what)
{
    if (st().fault.empty())
        st().fault = what;
}

// Takes either the handle or the address of its io member, because handle_protocol is given the
// first and the block functions the second.
dev_state *dev_of(const void *h)
{
    for (auto &d : st().devs)
        if (d.get() == h || &d->io == h)
            return d.get();
    return nullptr;
}

bool inside(const void *at, uint64_t size)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(at);
    // The range must fit in one region; neighbouring regions are not joined. Comparing size with
    // what is left after a avoids the overflow that a + size could have. In {0x1000, 0x2000},
    // address 0x1F00 leaves 256 bytes, so a 512-byte transfer fails.
    for (const auto *list : {&st().owned, &st().page_regions})
        for (const region &r : *list)
            if (a >= r.start && a <= r.end && size <= r.end - a)
                return true;
    return false;
}

// The checks of one request; false when it must not be carried out.
bool check(dev_state *d, uint32_t media_id, uint64_t lba, uint64_t size, const void *buf)
{
    // Counted before the checks, so refused requests are included.
    ++st().requests;
    // The order of the tests matters: size / bs is exact only once the remainder is known to be 0,
    // and last_block - lba cannot wrap once lba is in range. With last_block 2047 and lba 2046,
    // two blocks pass and three are refused.
    const uint32_t bs = d->media.block_size;
    if (media_id != d->media.media_id)
        note("wrong media id");
    else if (size % bs)
        note("a size of " + std::to_string(size) + " bytes, not whole blocks of " +
             std::to_string(bs));
    else if (lba > d->media.last_block || size / bs > d->media.last_block - lba + 1)
        note("blocks beyond the last: lba " + std::to_string(lba) + ", " + std::to_string(size) +
             " bytes");
    else if (d->media.io_align > 1 && reinterpret_cast<uintptr_t>(buf) % d->media.io_align)
        note("a buffer not aligned to " + std::to_string(d->media.io_align));
    else if (!inside(buf, size))
        note("a transfer of " + std::to_string(size) + " bytes past the end of its buffer");
    else
        return true;
    return false;
}

uint8_t byte_at(dev_state *d, int index, uint64_t offset)
{
    const uint32_t bs = d->media.block_size;
    // With 512-byte blocks, offset 1000 is byte 488 of block 1.
    auto w = d->written.find(offset / bs);
    return w != d->written.end() ? w->second[offset % bs] : pattern(index, offset);
}

int index_of(dev_state *d)
{
    for (size_t i = 0; i < st().devs.size(); ++i)
        if (st().devs[i].get() == d)
            return static_cast<int>(i);
    return -1;
}

efi_status read_blocks(efi_block_io *self, uint32_t media_id, uint64_t lba, uint64_t size,
                       void *buf)
{
    dev_state *d = dev_of(self);
    if (!check(d, media_id, lba, size, buf))
        return EFI_INVALID_PARAMETER;
    uint8_t *out = static_cast<uint8_t *>(buf);
    const uint64_t start = lba * d->media.block_size;
    // Going byte by byte lets one read span written and untouched blocks.
    for (uint64_t i = 0; i < size; ++i)
        out[i] = byte_at(d, index_of(d), start + i);
    return EFI_SUCCESS;
}

efi_status write_blocks(efi_block_io *self, uint32_t media_id, uint64_t lba, uint64_t size,
                        const void *buf)
{
    dev_state *d = dev_of(self);
    if (!check(d, media_id, lba, size, buf))
        return EFI_INVALID_PARAMETER;
    const uint32_t bs = d->media.block_size;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    // The data is copied, so the caller may reuse its buffer at once. 1024 bytes at lba 5 replace
    // blocks 5 and 6 when blocks are 512 bytes.
    for (uint64_t b = 0; b < size / bs; ++b)
        d->written[lba + b].assign(in + b * bs, in + (b + 1) * bs);
    return EFI_SUCCESS;
}

efi_status flush_blocks(efi_block_io *) { return EFI_SUCCESS; }

// The pointers handed out lead into the device itself and are not for the caller to free.
// Partition information is offered for xbootldr devices alone; others answer EFI_UNSUPPORTED.
efi_status handle_protocol(efi_handle h, const efi_guid *protocol, void **interface)
{
    static const efi_guid info_guid = EFI_PARTITION_INFO_GUID;
    dev_state *d = dev_of(h);
    if (!d)
        return EFI_INVALID_PARAMETER;
    if (!memcmp(protocol, &efi_block_io_guid, sizeof *protocol))
        *interface = &d->io;
    else if (!memcmp(protocol, &efi_device_path_guid, sizeof *protocol))
        *interface = d->d.path.data();
    else if (!memcmp(protocol, &info_guid, sizeof *protocol) && d->d.xbootldr)
        *interface = d->info;
    else
        return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
}

efi_status locate_handle_buffer(int, const efi_guid *, void *, uint64_t *count, efi_handle **buf)
{
    // The search arguments are ignored and every device is listed in the order added. The spare
    // slot keeps the allocation above zero bytes with no devices; free_pool releases it.
    auto *list = static_cast<efi_handle *>(malloc(sizeof(efi_handle) * (st().devs.size() + 1)));
    for (size_t i = 0; i < st().devs.size(); ++i)
        list[i] = st().devs[i].get();
    *count = st().devs.size();
    *buf = list;
    return EFI_SUCCESS;
}

efi_status free_pool(void *p)
{
    free(p);
    return EFI_SUCCESS;
}

efi_boot_services boot_services = [] {
    efi_boot_services b{};
    b.handle_protocol = handle_protocol;
    b.locate_handle_buffer = locate_handle_buffer;
    b.free_pool = free_pool;
    return b;
}();

} // namespace

void reset()
{
    st().devs.clear();
    st().owned.clear();
    st().heap.clear();
    st().fault.clear();
    st().requests = 0;
    efi_part_count = 0;
}

int add(const device &d)
{
    auto s = std::make_unique<dev_state>();
    s->d = d;
    s->media.media_id = 7;
    s->media.media_present = d.present;
    s->media.logical_partition = d.logical_partition;
    s->media.block_size = d.block_size;
    s->media.io_align = d.io_align;
    s->media.last_block = d.last_block;
    // The object stays at its heap address when the unique_ptr moves into the list, so this
    // pointer remains good.
    s->io.media = &s->media;
    s->io.read_blocks = read_blocks;
    s->io.write_blocks = write_blocks;
    s->io.flush_blocks = flush_blocks;
    if (d.xbootldr) {
        static const uint8_t type[16] = {0xff, 0xc2, 0x13, 0xbc, 0xe6, 0x59, 0x62, 0x42,
                                         0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72};
        s->info[PARTITION_INFO_TYPE] = PARTITION_INFO_GPT;
        memcpy(s->info + PARTITION_INFO_ENTRY, type, 16); // the entry's type GUID
    }
    st().devs.push_back(std::move(s));
    return static_cast<int>(st().devs.size() - 1);
}

efi_handle handle(int index) { return st().devs[static_cast<size_t>(index)].get(); }

uint8_t pattern(int index, uint64_t offset)
{
    // The first term alone repeats every 256 bytes; the second tells 512-byte blocks apart. On
    // device 0, offset 0 gives 0 and offset 512 gives 7; device 1 gives 1 and 8.
    return static_cast<uint8_t>(offset * 131 + (offset >> 9) * 7 + static_cast<uint64_t>(index));
}

void own(const void *at, size_t size)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(at);
    // Records the range only: the memory remains the caller's and must outlive its use in
    // requests.
    st().owned.push_back({a, a + size});
}

const std::string &fault() { return st().fault; }

uint64_t requests() { return st().requests; }

std::vector<uint8_t> disk_path(uint8_t disk, uint32_t part)
{
    std::vector<uint8_t> p = {1, 1, 6, 0, 0, disk}; // hardware, PCI: function 0, device disk
    if (part) {
        std::vector<uint8_t> hd(42, 0);
        hd[0] = DP_MEDIA;
        hd[1] = DP_MEDIA_HARD_DRIVE;
        hd[2] = 42;
        for (int i = 0; i < 4; ++i)
            hd[4 + i] = static_cast<uint8_t>(part >> (8 * i));
        p.insert(p.end(), hd.begin(), hd.end());
    }
    p.insert(p.end(), {DP_END, DP_END_ENTIRE, 4, 0});
    return p;
}

} // namespace efi_standin

// What the disk layer takes from the rest of the loader.
extern "C" {
struct efi_boot_services *efi_bs = &efi_standin::boot_services;
const struct efi_guid efi_block_io_guid = EFI_BLOCK_IO_GUID;
const struct efi_guid efi_device_path_guid = EFI_DEVICE_PATH_GUID;

void *efi_pages(uint64_t size)
{
    // aligned_alloc wants a multiple of the alignment: 5000 bytes become 8192, and all 8192 count
    // as owned.
    const uint64_t bytes = (size + 4095) & ~uint64_t{4095};
    auto block = std::unique_ptr<uint8_t[], decltype(&free)>(
        static_cast<uint8_t *>(aligned_alloc(4096, bytes)), free);
    void *at = block.get();
    efi_standin::st().pages.push_back(std::move(block));
    const uintptr_t a = reinterpret_cast<uintptr_t>(at);
    efi_standin::st().page_regions.push_back({a, a + bytes});
    return at;
}

void efi_pages_free(void *, uint64_t) {}

void *heap_alloc(uint32_t size)
{
    // A request for 0 bytes still gets a distinct address, but own() records the size asked for,
    // so no transfer into it passes.
    auto block = std::make_unique<uint8_t[]>(size ? size : 1);
    void *at = block.get();
    efi_standin::st().heap.push_back(std::move(block));
    efi_standin::own(at, size);
    return at;
}
}
