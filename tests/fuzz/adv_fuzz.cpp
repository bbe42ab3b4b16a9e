// The loader's ADV (images/loader/core/adv.c) over any two sectors: the
// input's first 1024 bytes are the two copies as found on disk, the rest a
// list of edits (set a tag to some bytes, drop it, store). Every record read
// lies inside the block, a set that succeeds is what a get returns next,
// and what was stored is what a new load finds.
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include "images/loader/core/adv.h"
#include "images/loader/core/firmware.h"
}

namespace {

uint8_t disk[2][512];

// Reads every byte of a record (the sanitizer objects to any outside the
// block).
void touch(const char *p, uint32_t len)
{
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < len; ++i)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(p[i]));
}

} // namespace

extern "C" {
uint64_t adv_sectors[2] = {5, 9};

int firmware_adv_read(uint64_t sector, uint32_t count, void *buf)
{
    if (count != 1 || (sector != 5 && sector != 9))
        __builtin_trap();
    memcpy(buf, disk[sector == 9], 512);
    return 0;
}

int firmware_adv_write(uint64_t sector, uint32_t count, const void *buf)
{
    if (count != 1 || (sector != 5 && sector != 9))
        __builtin_trap();
    memcpy(disk[sector == 9], buf, 512);
    return 0;
}

// The loader says on its console when it makes the two copies agree.
void console_puts(const char *) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    memset(disk, 0, sizeof disk);
    memcpy(disk, data, size < sizeof disk ? size : sizeof disk);
    size_t at = size < sizeof disk ? size : sizeof disk;
    adv_load();
    std::string known[3];
    bool is_known[3] = {false, false, false};
    while (at + 2 <= size) {
        const int tag = data[at] % 3 + 1, op = data[at] / 3 % 3;
        uint32_t len = data[at + 1];
        at += 2;
        if (op == 2) {
            if (adv_store() != 0)
                __builtin_trap();
            adv_load();
            uint32_t n = 0;
            for (int t = 1; t <= 3; ++t)
                if (is_known[t - 1]) {
                    const char *p = adv_get(t, &n);
                    if (!p || std::string(p, n) != known[t - 1])
                        __builtin_trap(); // stored, then lost
                }
            continue;
        }
        if (op == 1)
            len = 0;
        if (len > size - at)
            len = static_cast<uint32_t>(size - at);
        const std::string value(reinterpret_cast<const char *>(data) + at, len);
        at += len;
        if (adv_set(tag, value.data(), len) == 0) {
            known[tag - 1] = value;
            is_known[tag - 1] = len != 0;
            uint32_t n = 0;
            const char *p = adv_get(tag, &n);
            if (len ? !p || n != len || memcmp(p, value.data(), len) : p != nullptr)
                __builtin_trap();
        }
        for (int t = 1; t <= 3; ++t) {
            uint32_t n = 0;
            const char *p = adv_get(t, &n);
            if (p)
                touch(p, n);
        }
    }
    return 0;
}
