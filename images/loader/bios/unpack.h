/* The packed form of the loader's C code and data, and its unpacker.
 *
 * The stream is one range-coded sequence of literals and back references
 * (distance 1 to 65536, length 2 to 273), with adaptive bit probabilities:
 * PROB_ONE is certainty, a probability moves by 1/32 of its distance
 * towards each bit seen. A coded bit with probability p of a 0 splits the
 * range at (range >> 11) * p: 0 below, 1 above; a direct bit splits it in
 * halves. The range is kept at 2^24 or more by shifting in a byte. The
 * first of the stream's bytes is 0, the next four start the code.
 *
 * Each token starts with a bit of IS_MATCH[state] (state: what the last
 * token was, 0 literal, 1 match, 2 repeat):
 *   0: a literal, 8 bits high first through the tree LIT[prev >> 5], where
 *      prev is the byte before it (0 at the start);
 *   1, then a bit of IS_REPEAT[state]:
 *      1: a repeat: the last match's distance again, its length from
 *         REPEAT_LENGTH;
 *      0: a match: its length from MATCH_LENGTH, then distance - 1 as a
 *         slot (5 bits high first through SLOT[min(length - 2, 3)]) and the
 *         slot's extra bits. Slots 0-3 are the values themselves; slot s
 *         from 4 up is (2 + (s & 1)) << n plus n = s / 2 - 1 extra bits,
 *         low bit first, through the reverse tree SPECIAL[s - 4] up to slot
 *         11, else n - 4 direct bits high first and then 4 bits low first
 *         through the reverse tree ALIGN.
 * A length coder takes length - 2 as a bit of CHOICE (0: 3 bits high first
 * through LOW, values 0-7), else a bit of CHOICE2 (0: 3 bits through MID, 8
 * plus 0-7; 1: 8 bits through HIGH, 16 plus 0-255).
 *
 * images/tools/pack_stream.cpp writes the stream and builds this file for
 * the host to check it before it goes into the image. */
#ifndef KIT_LOADER_UNPACK_H
#define KIT_LOADER_UNPACK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    UNPACK_PIECES = 3,
    PROB_BITS = 11,
    PROB_ONE = 1 << PROB_BITS,
    PROB_MOVE_BITS = 5,
    RANGE_TOP = 1 << 24,
    MIN_MATCH = 2,
    MAX_MATCH = MIN_MATCH + 16 + 255,
    MAX_DISTANCE = 65536,
    SLOT_BITS = 5,
    SPECIAL_SLOTS = 12,
    ALIGN_BITS = 4,
};

/* The probabilities, by their index. */
enum {
    LEN_CHOICE = 0,
    LEN_CHOICE2 = 1,
    LEN_LOW = 2, /* a tree of 3 bits: 8 entries, the first unused */
    LEN_MID = LEN_LOW + 8,
    LEN_HIGH = LEN_MID + 8, /* 8 bits */
    LEN_PROBS = LEN_HIGH + 256,

    P_IS_MATCH = 0,
    P_IS_REPEAT = P_IS_MATCH + 3,
    P_LIT = P_IS_REPEAT + 3,
    P_MATCH_LENGTH = P_LIT + 8 * 256,
    P_REPEAT_LENGTH = P_MATCH_LENGTH + LEN_PROBS,
    P_SLOT = P_REPEAT_LENGTH + LEN_PROBS,
    P_SPECIAL = P_SLOT + 4 * (1 << SLOT_BITS),
    P_ALIGN = P_SPECIAL + (SPECIAL_SLOTS - 4) * 16,
    PROB_COUNT = P_ALIGN + (1 << ALIGN_BITS),
};

/* The stream, in up to UNPACK_PIECES consecutive pieces (unused ones
 * empty). */
struct unpack_source {
    const uint8_t *start[UNPACK_PIECES];
    const uint8_t *end[UNPACK_PIECES];
};

/* Unpacks total bytes to out, with probs (PROB_COUNT entries) as the
 * model's room. Writes nothing beyond out + total and reads nothing outside
 * the pieces. 0, or -1 when the stream is damaged or too short. */
int unpack_stream(const struct unpack_source *src, uint8_t *out, uint32_t total, uint16_t *probs);

#ifdef __cplusplus
}
#endif

#endif
