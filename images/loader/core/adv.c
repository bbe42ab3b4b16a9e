#include "images/loader/core/adv.h"

#include "images/loader/core/console.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"
#include "images/readers/fs.h"

enum {
    COPY = 512,
    PAYLOAD = 500,
    HEAD_MAGIC = 0x5A2D2FA5u,
    TAIL_MAGIC = 0xDD28BF64u,
    CHECK = 0xA3041767u,
};

extern uint64_t adv_sectors[2]; /* patched by the installer */

static uint8_t block[2 * COPY];

static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t payload_sum(const uint8_t *copy)
{
    uint32_t sum = 0;
    for (int off = 8; off < 8 + PAYLOAD; off += 4)
        sum += fs_le32(copy + off);
    return sum;
}

static int copy_valid(const uint8_t *copy)
{
    return fs_le32(copy) == HEAD_MAGIC && fs_le32(copy + 508) == (uint32_t)TAIL_MAGIC &&
           fs_le32(copy + 4) + payload_sum(copy) == (uint32_t)CHECK;
}

static void finalize(void)
{
    put_le32(block, HEAD_MAGIC);
    put_le32(block + 4, CHECK - payload_sum(block));
    put_le32(block + 508, TAIL_MAGIC);
    memcpy(block + COPY, block, COPY);
}

static int sectors_patched(void) { return adv_sectors[0] && adv_sectors[1]; }

/* Copy i is the one not used, the other one valid: when the two differ,
 * copy i is written again from the one used at once, so that they agree
 * from this boot on and a later damage to the one used cannot bring back
 * older settings (such as a boot-once command that a cut between the two
 * writes of adv_store left in copy 2). A cut during this write leaves the
 * copy used whole. */
static void make_copies_agree(int i)
{
    uint8_t *copy = block + i * COPY;
    if (!memcmp(copy, block + (1 - i) * COPY, COPY))
        return;
    memcpy(copy, block + (1 - i) * COPY, COPY);
    if (firmware_adv_write(adv_sectors[i], 1, copy) == 0)
        console_puts(i ? "ADV copy 2 rewritten\n" : "ADV copy 1 rewritten\n");
}

int adv_load(void)
{
    memset(block, 0, sizeof block);
    if (sectors_patched()) {
        for (int i = 0; i < 2; ++i)
            if (firmware_adv_read(adv_sectors[i], 1, block + i * COPY) < 0)
                memset(block + i * COPY, 0, COPY);
        if (copy_valid(block)) {
            make_copies_agree(1);
            return 0;
        }
        if (copy_valid(block + COPY)) {
            make_copies_agree(0);
            return 0;
        }
    }
    memset(block, 0, sizeof block);
    finalize();
    return -1;
}

const char *adv_get(int tag, uint32_t *len)
{
    const uint8_t *p = block + 8;
    uint32_t room = PAYLOAD;
    while (room >= 2 && p[0]) {
        uint32_t size = p[1] + 2u;
        if (size > room)
            break;
        if (p[0] == tag) {
            *len = p[1];
            return (const char *)p + 2;
        }
        p += size;
        room -= size;
    }
    return 0;
}

/* The installer's editing rule: remove every record with the tag (a
 * record that reaches the end is overwritten in place, a damaged one ends
 * the list), append the new one, zero the rest. */
int adv_set(int tag, const char *data, uint32_t len)
{
    if (len > 255)
        return -1;
    uint8_t work[PAYLOAD];
    memcpy(work, block + 8, PAYLOAD);
    uint32_t pos = 0, room = PAYLOAD;
    while (room >= 2) {
        uint32_t t = work[pos], size = work[pos + 1] + 2u;
        if (!t)
            break;
        if (t == (uint32_t)tag) {
            if (size >= room)
                break;
            memmove(work + pos, work + pos + size, room - size);
            memset(work + PAYLOAD - size, 0, size); /* never walk stale bytes */
            continue;
        }
        if (size > room)
            break;
        pos += size;
        room -= size;
    }
    if (len) {
        if (room < len + 2)
            return -1;
        work[pos] = (uint8_t)tag;
        work[pos + 1] = (uint8_t)len;
        memcpy(work + pos + 2, data, len);
        pos += len + 2;
        room -= len + 2;
    }
    memset(work + pos, 0, room);
    memcpy(block + 8, work, PAYLOAD);
    return 0;
}

int adv_store(void)
{
    if (!sectors_patched())
        return -1;
    finalize();
    if (firmware_adv_write(adv_sectors[0], 1, block) < 0)
        return -1;
    return firmware_adv_write(adv_sectors[1], 1, block + COPY) < 0 ? -1 : 0;
}
