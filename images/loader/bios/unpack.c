/* Unpacks the loader's C code and data to where they were linked to run.
 *
 * The image has room for LOADER_IMAGE_SIZE bytes, around fixed fields; the
 * code is kept there packed (by images/tools/pack_loader, in the format
 * unpack.h describes) in up to UNPACK_PIECES free areas of the image,
 * listed in pack_table (entry.asm), and unpacked once the image has passed
 * its checksum, before any other C code runs. Only what the packer wrote
 * is unpacked, and the image checksum covers it; still, nothing is written
 * outside the run area and nothing read outside the pieces. */
#include "images/loader/bios/unpack.h"

struct coder {
    const struct unpack_source *src;
    const uint8_t *p;
    int piece;
    int bad;
    uint32_t range, code;
    uint16_t *probs;
};

static uint32_t next_byte(struct coder *c)
{
    while (c->p == c->src->end[c->piece]) {
        if (++c->piece == UNPACK_PIECES) {
            c->piece--;
            c->bad = 1;
            return 0;
        }
        c->p = c->src->start[c->piece];
    }
    return *c->p++;
}

static void normalise(struct coder *c)
{
    if (c->range < RANGE_TOP) {
        c->range <<= 8;
        c->code = c->code << 8 | next_byte(c);
    }
}

static uint32_t bit(struct coder *c, uint32_t index)
{
    uint16_t *prob = &c->probs[index];
    uint32_t bound = (c->range >> PROB_BITS) * *prob, b = 0;
    if (c->code < bound) {
        c->range = bound;
        *prob += (PROB_ONE - *prob) >> PROB_MOVE_BITS;
    } else {
        c->range -= bound;
        c->code -= bound;
        *prob -= *prob >> PROB_MOVE_BITS;
        b = 1;
    }
    normalise(c);
    return b;
}

/* n bits high first through the tree at base (entries 1 to 2^n - 1). */
static uint32_t tree(struct coder *c, uint32_t base, int n)
{
    uint32_t m = 1;
    for (int i = 0; i < n; i++)
        m = 2 * m + bit(c, base + m);
    return m - (1u << n);
}

/* n bits low first through the tree at base. */
static uint32_t reverse_tree(struct coder *c, uint32_t base, int n)
{
    uint32_t m = 1, v = 0;
    for (int i = 0; i < n; i++) {
        uint32_t b = bit(c, base + m);
        m = 2 * m + b;
        v |= b << i;
    }
    return v;
}

static uint32_t length(struct coder *c, uint32_t base)
{
    if (!bit(c, base + LEN_CHOICE))
        return MIN_MATCH + tree(c, base + LEN_LOW, 3);
    if (!bit(c, base + LEN_CHOICE2))
        return MIN_MATCH + 8 + tree(c, base + LEN_MID, 3);
    return MIN_MATCH + 16 + tree(c, base + LEN_HIGH, 8);
}

/* Distance - 1 of a match of length len. */
static uint32_t distance(struct coder *c, uint32_t len)
{
    uint32_t ctx = len - MIN_MATCH < 3 ? len - MIN_MATCH : 3;
    uint32_t slot = tree(c, P_SLOT + (ctx << SLOT_BITS), SLOT_BITS);
    if (slot < 4)
        return slot;
    int n = (int)(slot >> 1) - 1;
    uint32_t d = (2 | (slot & 1)) << n;
    if (slot < SPECIAL_SLOTS)
        return d + reverse_tree(c, P_SPECIAL + (slot - 4) * 16, n);
    for (int i = n - ALIGN_BITS - 1; i >= 0; i--) {
        c->range >>= 1;
        if (c->code >= c->range) {
            c->code -= c->range;
            d |= 1u << (i + ALIGN_BITS);
        }
        normalise(c);
    }
    return d + reverse_tree(c, P_ALIGN, ALIGN_BITS);
}

int unpack_stream(const struct unpack_source *src, uint8_t *out, uint32_t total, uint16_t *probs)
{
    struct coder c = {src, src->start[0], 0, 0, 0xFFFFFFFFu, 0, probs};
    for (uint32_t i = 0; i < PROB_COUNT; i++)
        probs[i] = PROB_ONE / 2;
    for (int i = 0; i < 5; i++)
        c.code = c.code << 8 | next_byte(&c);
    uint32_t done = 0, state = 0, rep = 0;
    while (done < total && !c.bad) {
        if (!bit(&c, P_IS_MATCH + state)) {
            uint32_t prev = done ? out[done - 1] : 0;
            out[done++] = (uint8_t)tree(&c, P_LIT + (prev >> 5) * 256, 8);
            state = 0;
            continue;
        }
        uint32_t len;
        if (bit(&c, P_IS_REPEAT + state)) {
            len = length(&c, P_REPEAT_LENGTH);
            state = 2;
        } else {
            len = length(&c, P_MATCH_LENGTH);
            rep = distance(&c, len) + 1;
            state = 1;
        }
        if (!rep || rep > done || len > total - done)
            return -1;
        for (; len; --len, ++done)
            out[done] = out[done - rep];
    }
    return c.bad || c.code ? -1 : 0;
}

#ifndef UNPACK_HOSTED
struct pack_piece {
    uint32_t start, size;
};

struct pack_table {
    char marker[8];
    uint32_t run_base, run_limit; /* where the code runs, and the room there */
    uint32_t unpacked_size;       /* written by the packer */
    struct pack_piece piece[UNPACK_PIECES];
};

extern struct pack_table pack_table;

/* 0 when the code is in place. */
int unpack_loader(void)
{
    static uint16_t probs[PROB_COUNT];
    struct unpack_source src;
    for (int i = 0; i < UNPACK_PIECES; i++) {
        src.start[i] = (const uint8_t *)pack_table.piece[i].start;
        src.end[i] = src.start[i] + pack_table.piece[i].size;
    }
    if (pack_table.unpacked_size > pack_table.run_limit)
        return -1;
    return unpack_stream(&src, (uint8_t *)pack_table.run_base, pack_table.unpacked_size, probs);
}
#endif
