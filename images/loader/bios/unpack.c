/* Unpacks the loader's C code and data to where they were linked to run.
 *
 * The image has room for 36864 bytes, around fixed fields; the code is
 * kept there packed (by images/tools/pack_loader) in up to PACK_PIECES
 * free areas of the image, listed in pack_table (entry.asm), and unpacked
 * once the image has passed its checksum. The format is a sequence of
 * literal runs and back references:
 *   token: high nibble literal count, low nibble match length - 4
 *          (15 in either: more length bytes follow, each added, until one
 *          is below 255)
 *   the literals
 *   unless the output is complete: a 16-bit little-endian distance back
 *   (1 or more) and the match's extra length bytes
 * Only what the packer wrote is unpacked, and the image checksum covers it;
 * still, nothing is written outside the run area and nothing read outside
 * the pieces. */
#include <stdint.h>

enum { PACK_PIECES = 3 };

struct pack_piece {
    uint32_t start, size;
};

struct pack_table {
    char marker[8];
    uint32_t run_base, run_limit; /* where the code runs, and the room there */
    uint32_t unpacked_size;       /* written by the packer */
    struct pack_piece piece[PACK_PIECES];
};

extern struct pack_table pack_table;

struct input {
    const uint8_t *p, *end;
    int piece;
};

static int next_byte(struct input *in)
{
    while (in->p == in->end) {
        if (++in->piece == PACK_PIECES)
            return -1;
        in->p = (const uint8_t *)pack_table.piece[in->piece].start;
        in->end = in->p + pack_table.piece[in->piece].size;
    }
    return *in->p++;
}

static int32_t length(struct input *in, uint32_t n)
{
    if (n != 15)
        return (int32_t)n;
    for (;;) {
        int b = next_byte(in);
        if (b < 0)
            return -1;
        n += (uint32_t)b;
        if (b != 255)
            return (int32_t)n;
    }
}

/* 0 when the code is in place. */
int unpack_loader(void)
{
    struct input in = {(const uint8_t *)pack_table.piece[0].start,
                       (const uint8_t *)pack_table.piece[0].start + pack_table.piece[0].size, 0};
    uint8_t *out = (uint8_t *)pack_table.run_base;
    uint32_t total = pack_table.unpacked_size, done = 0;
    if (total > pack_table.run_limit)
        return -1;
    while (done < total) {
        int token = next_byte(&in);
        if (token < 0)
            return -1;
        int32_t lit = length(&in, (uint32_t)token >> 4);
        if (lit < 0 || (uint32_t)lit > total - done)
            return -1;
        for (; lit; --lit) {
            int b = next_byte(&in);
            if (b < 0)
                return -1;
            out[done++] = (uint8_t)b;
        }
        if (done == total)
            break;
        int lo = next_byte(&in), hi = next_byte(&in);
        int32_t match = length(&in, (uint32_t)token & 15);
        if (lo < 0 || hi < 0 || match < 0)
            return -1;
        uint32_t distance = (uint32_t)lo | (uint32_t)hi << 8;
        uint32_t count = (uint32_t)match + 4;
        if (!distance || distance > done || count > total - done)
            return -1;
        for (; count; --count, ++done)
            out[done] = out[done - distance];
    }
    return 0;
}
