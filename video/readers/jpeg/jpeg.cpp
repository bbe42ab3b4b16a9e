// Baseline JPEG bitmap reader for the PLOR host: sequential, Huffman-coded,
// 8-bit samples, one component or three YCbCr components, luminance sampled
// 1x1, 2x1, 1x2 or 2x2 and chroma 1x1.
//
// Built freestanding: it uses nothing but the host operations of plor.h.
#include "video/readers/jpeg/jpeg.h"

PLOR_MOD_NAME("jpeg");
PLOR_MOD_DEP("bufio");
PLOR_MOD_DEP("bitmap");
PLOR_MOD_LICENSE("LICENSE=GPLv3+");

// Raises the reader's error: code 4 and a fixed message.
#define fail(message) plor_error(PLOR_ERR_BAD_FILE_TYPE, message)

namespace {

// The name under which debug lines give this file.
constexpr char source_path[] = "video/readers/jpeg";

enum : uint8_t {
    MARKER_SOF0 = 0xc0,
    MARKER_DHT = 0xc4,
    MARKER_RST0 = 0xd0,
    MARKER_RST7 = 0xd7,
    MARKER_SOI = 0xd8,
    MARKER_EOI = 0xd9,
    MARKER_SOS = 0xda,
    MARKER_DQT = 0xdb,
    MARKER_DRI = 0xdd,
};

// Entry k is the natural position (8 x row + column) of the k-th
// coefficient in coding order.
constexpr uint8_t zigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Wrapping 32-bit arithmetic for values that crafted files can drive past
// the range of valid ones.
int32_t wrap_add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrap_mul(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

uint8_t *bitmap_storage(jpeg_decoder *d) { return static_cast<uint8_t *>((*d->bitmap_slot)->data); }

} // namespace

// ---- Byte readers -----------------------------------------------------------

uint8_t read_u8(plor_file_t file)
{
    uint8_t b = 0;
    plor_file_read(file, &b, 1);
    return b;
}

uint16_t read_u16_be(plor_file_t file)
{
    uint8_t b[2] = {0, 0};
    plor_file_read(file, b, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint8_t read_marker(jpeg_decoder *d)
{
    if (read_u8(d->file) != 0xff) {
        fail("jpeg: invalid maker");
        return 0;
    }
    return read_u8(d->file);
}

void skip_segment(jpeg_decoder *d)
{
    uint16_t length = read_u16_be(d->file);
    if (plor_errno)
        return;
    // The length counts its own two bytes. Reads move the position on also
    // past the end of the file, so this never lands back on the marker.
    plor_file_seek(d->file, d->file->offset + length - 2);
}

// ---- Marker segments --------------------------------------------------------

void parse_dht(jpeg_decoder *d)
{
    uint64_t start = d->file->offset;
    uint64_t end = start + read_u16_be(d->file);
    while (d->file->offset + 17 <= end) {
        uint8_t class_id = read_u8(d->file);
        if ((class_id & 0x0f) > 1) {
            fail("jpeg: too many huffman tables");
            return;
        }
        uint8_t counts[16];
        if (plor_file_read(d->file, counts, 16) != 16)
            return;
        int32_t total = 0;
        for (int l = 0; l < 16; l++)
            total += counts[l];
        int32_t slot = (class_id & 0x0f) + 2 * ((class_id >> 4) & 1);
        // The slot is undefined (all limits 0, so no code matches and the
        // value array is never read) until its new table is complete.
        for (int l = 0; l < 16; l++) {
            d->huff_limit[slot][l] = 0;
            d->huff_offset[slot][l] = 0;
        }
        plor_memset(d->huff_fast[slot], 0, sizeof d->huff_fast[slot]);
        plor_free(d->huff_values[slot]);
        d->huff_values[slot] = static_cast<uint8_t *>(plor_malloc(static_cast<size_t>(total)));
        if (plor_errno)
            return;
        if (plor_file_read(d->file, d->huff_values[slot], static_cast<size_t>(total)) != total)
            return;
        int32_t code = 0;
        int32_t index = 0;
        for (int l = 0; l < 16; l++) {
            code += counts[l];
            index += counts[l];
            d->huff_limit[slot][l] = code;
            d->huff_offset[slot][l] = index - code;
            code *= 2;
        }
        build_fast_table(d, slot);
    }
    if (d->file->offset != end)
        fail("jpeg: extra byte in huffman table");
}

void parse_dqt(jpeg_decoder *d)
{
    uint64_t start = d->file->offset;
    uint64_t end = start + read_u16_be(d->file);
    while (d->file->offset + 65 <= end) {
        uint8_t pq_tq = read_u8(d->file);
        if (pq_tq > 15) {
            fail("jpeg: only 8-bit precision is supported");
            return;
        }
        if (pq_tq > 1) {
            fail("jpeg: too many quantization tables");
            return;
        }
        if (plor_file_read(d->file, d->quant_tables[pq_tq], 64) != 64)
            return;
    }
    if (d->file->offset != end)
        fail("jpeg: extra byte in quantization table");
}

void parse_sof0(jpeg_decoder *d)
{
    // Once the scan has begun the frame's geometry is fixed: decoding
    // resumed after a restart marker must never see a different size.
    if (d->out_pos) {
        fail("jpeg: frame header after start of scan");
        return;
    }
    uint64_t start = d->file->offset;
    uint16_t length = read_u16_be(d->file);
    if (read_u8(d->file) != 8) {
        fail("jpeg: only 8-bit precision is supported");
        return;
    }
    d->image_height = read_u16_be(d->file);
    d->image_width = read_u16_be(d->file);
    if (d->image_height == 0 || d->image_width == 0) {
        fail("jpeg: invalid image size");
        return;
    }
    uint8_t count = read_u8(d->file);
    if (count != 1 && count != 3) {
        fail("jpeg: component count must be 1 or 3");
        return;
    }
    d->component_count = count;
    for (int i = 0; i < count; i++) {
        uint8_t id = read_u8(d->file);
        if (id < 1 || id > 3) {
            fail("jpeg: invalid index");
            return;
        }
        uint8_t sampling = read_u8(d->file);
        if (id == 1) {
            uint8_t h = sampling >> 4, v = sampling & 0x0f;
            if (h < 1 || h > 2 || v < 1 || v > 2) {
                fail("jpeg: sampling method not supported");
                return;
            }
            d->v_shift = v == 2;
            d->h_shift = h == 2;
        } else if (sampling != 0x11) {
            fail("jpeg: sampling method not supported");
            return;
        }
        uint8_t table = read_u8(d->file);
        if (table > 1) {
            fail("jpeg: invalid quantization table number");
            return;
        }
        d->components[id - 1].quant_table = table;
    }
    if (d->file->offset != start + length)
        fail("jpeg: extra byte in sof");
}

void parse_dri(jpeg_decoder *d)
{
    if (read_u16_be(d->file) != 4) {
        fail("jpeg: DRI marker length must be 4");
        return;
    }
    d->restart_interval = read_u16_be(d->file);
}

void parse_sos(jpeg_decoder *d)
{
    // One scan a file: a further scan would need a second bitmap.
    if (d->out_pos) {
        fail("jpeg: more than one scan");
        return;
    }
    uint64_t start = d->file->offset;
    uint16_t length = read_u16_be(d->file);
    uint8_t count = read_u8(d->file);
    if (count != 1 && count != 3) {
        fail("jpeg: component count must be 1 or 3");
        return;
    }
    d->component_count = count;
    for (int j = 0; j < count; j++) {
        uint8_t id = read_u8(d->file);
        if (id < 1 || id > 3) {
            fail("jpeg: invalid index");
            return;
        }
        uint8_t tables = read_u8(d->file);
        if ((tables >> 4) > 1 || (tables & 0x0f) > 1) {
            fail("jpeg: invalid huffman table number");
            return;
        }
        d->components[id - 1].dc_slot = tables >> 4;
        d->components[id - 1].ac_slot = (tables & 0x0f) + 2;
    }
    read_u8(d->file);     // Ss
    read_u16_be(d->file); // Se, Ah/Al
    if (d->file->offset != start + length) {
        fail("jpeg: extra byte in sos");
        return;
    }
    // A scan of one component holds one block an MCU whatever sampling
    // factors the frame gives that component.
    if (d->component_count == 1) {
        d->v_shift = 0;
        d->h_shift = 0;
    }
    if (plor_video_bitmap_create(d->bitmap_slot, d->image_width, d->image_height,
                                 PLOR_BITMAP_RGB888) != 0)
        return;
    d->out_pos = bitmap_storage(d);
    decode_scan(d);
}

// ---- Entropy decoding -------------------------------------------------------
//
// The scan's bytes are read from the host a block at a time, and up to 64
// bits of data are kept in hand. The decoder gives exactly what taking the
// data one byte and one bit at a time gives: a bit taken where a marker
// begins raises "jpeg: invalid 0xFF in data stream" at the point where that
// bit is taken, and reset_entropy_state puts the file position back to the
// first byte none of whose bits was taken, where the marker loop goes on.

namespace {

constexpr uint64_t every_byte = 0x0101010101010101ull;

inline uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    __builtin_memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline bool has_ff_byte(uint64_t w) { return ((~w - every_byte) & w & (every_byte << 7)) != 0; }

// Makes at least 8 bytes available from in_next on (the zeros past the end
// of the file count): keeps the bytes not yet taken and reads on after them.
void more_input(jpeg_decoder *d)
{
    if (d->in_len == 0)
        d->in_start = d->file->offset;
    uint32_t keep = d->in_len - d->in_next;
    for (uint32_t i = 0; i < keep; i++)
        d->in_bytes[i] = d->in_bytes[d->in_next + i];
    d->in_start += d->in_next;
    d->in_real = d->in_real > d->in_next ? d->in_real - d->in_next : 0;
    d->in_next = 0;
    uint32_t got = 0;
    if (!d->in_at_end) {
        uint32_t want = JPEG_INPUT_SIZE - keep;
        plor_file_seek(d->file, d->in_start + keep);
        plor_ssize_t n = plor_file_read(d->file, d->in_bytes + keep, want);
        got = n > 0 ? static_cast<uint32_t>(n) : 0;
        d->in_real = keep + got;
        if (got < want)
            d->in_at_end = 1;
    }
    for (uint32_t i = keep + got; i < JPEG_INPUT_SIZE; i++)
        d->in_bytes[i] = 0;
    d->in_len = JPEG_INPUT_SIZE;
}

// Puts the next data byte into bit_buffer: a stuffed 0xFF 0x00 gives 0xFF,
// 0xFF and anything else is a marker, which stops the data.
void load_byte(jpeg_decoder *d)
{
    const uint8_t *p = d->in_bytes + d->in_next;
    uint32_t b = p[0];
    uint32_t used = 1;
    if (b == 0xff) {
        if (p[1] != 0) {
            d->marker_ahead = 1;
            return;
        }
        used = 2;
    }
    // The first data byte whose reading reaches past the end of the file:
    // after it every byte, and so every bit, is 0.
    if (!d->end_known && d->in_next + used > d->in_real) {
        d->end_known = 1;
        d->zeros_from = d->bits_loaded + (b == 0xff ? 8 : 0);
    }
    d->bit_buffer |= uint64_t(b) << (56 - d->bit_count);
    d->bit_count += 8;
    d->bits_loaded += 8;
    d->in_next += used;
}

// Fills bit_buffer to more than 56 bits, or up to the marker that ends the
// data. Eight bytes with no 0xFF among them go in at once.
void load_bits(jpeg_decoder *d)
{
    while (d->bit_count <= 56 && !d->marker_ahead) {
        if (d->in_len - d->in_next < 8)
            more_input(d);
        if (d->in_next + 8 <= d->in_real) {
            uint64_t w = load_be64(d->in_bytes + d->in_next);
            if (!has_ff_byte(w)) {
                // The whole bytes that fit; the bits of the next byte that
                // come along are that byte's own and go in again with it.
                uint32_t n = uint32_t(64 - d->bit_count) >> 3;
                d->bit_buffer |= w >> d->bit_count;
                d->bit_count += int32_t(8 * n);
                d->bits_loaded += 8 * n;
                d->in_next += n;
                continue;
            }
        }
        load_byte(d);
    }
}

inline uint32_t peek_bits(const jpeg_decoder *d, int32_t n)
{
    return static_cast<uint32_t>(d->bit_buffer >> (64 - n));
}

inline void drop_bits(jpeg_decoder *d, int32_t n)
{
    d->bit_buffer <<= n;
    d->bit_count -= n;
}

// A bit was wanted where the data stop at a marker. As a reader taking one
// byte at a time would, the reader then goes on after the marker: the bits
// before it are used up and its two bytes stepped over.
__attribute__((noinline)) void read_past_marker(jpeg_decoder *d)
{
    fail("jpeg: invalid 0xFF in data stream");
    d->bit_buffer = 0;
    d->bit_count = 0;
    d->marker_ahead = 0;
    d->in_next += 2;
}

// T.81 EXTEND of the n bits v, n from 1 to 16.
inline int32_t extend(uint32_t v, int32_t n)
{
    return v >> (n - 1) ? int32_t(v) : int32_t(v) + 1 - (int32_t(1) << n);
}

// The code that decoding one bit at a time finds in the 16 bits given, for
// lengths 1 to 16 in turn: its length, or 0 when none matches. With from
// above 1, the codes shorter than from are known not to match.
int32_t match_code(const jpeg_decoder *d, int32_t slot, uint32_t bits, uint8_t *symbol,
                   int32_t from = 1)
{
    const int32_t *limit = d->huff_limit[slot];
    int32_t code = int32_t(bits >> (17 - from));
    for (int32_t l = from - 1; l < 16; l++) {
        code = 2 * code + int32_t((bits >> (15 - l)) & 1);
        if (code < limit[l]) {
            *symbol = d->huff_values[slot][code + d->huff_offset[slot][l]];
            return l + 1;
        }
    }
    return 0;
}

// The magnitude bits that come with a symbol: the whole DC symbol, the low
// four bits of an AC one.
inline int32_t magnitude_bits(bool dc, int32_t symbol) { return dc ? symbol : symbol & 15; }

// The fast entries of slots 0 and 1 hold magnitudes as DC symbols give
// them. A component that the scan does not name keeps slot 0 for its AC
// coefficients too; those take their symbols through this table of no
// entries, and their magnitudes the AC way.
constexpr int32_t no_fast_entries[1 << JPEG_FAST_BITS] = {};

// The fields of a huff_fast entry.
inline uint32_t fast_total_length(int32_t e) { return uint32_t(e) & 127; }
inline uint8_t fast_symbol(int32_t e) { return uint8_t(e >> 8); }
inline int32_t fast_code_length(int32_t e) { return (e >> 16) & 15; }
inline int32_t fast_value(int32_t e) { return e >> 20; }

} // namespace

int32_t decode_symbol(jpeg_decoder *d, int32_t slot)
{
    if (d->bit_count < 16)
        load_bits(d);
    int32_t e = d->huff_fast[slot][d->bit_buffer >> (64 - JPEG_FAST_BITS)];
    int32_t length = fast_code_length(e);
    uint8_t symbol = fast_symbol(e);
    if (length == 0) {
        // No code of JPEG_FAST_BITS bits or fewer matches (the fast table is
        // built from the same arrays): only the longer ones are left.
        length = match_code(d, slot, peek_bits(d, 16), &symbol, JPEG_FAST_BITS + 1);
        if (length == 0) {
            // Sixteen bits with no code, unless the data stop before them.
            if (d->bit_count < 16) {
                read_past_marker(d);
                return -1;
            }
            drop_bits(d, 16);
            fail("jpeg: huffman decode fails");
            return -1;
        }
    }
    if (length > d->bit_count) {
        read_past_marker(d);
        return -1;
    }
    drop_bits(d, length);
    return symbol;
}

namespace {

// Symbol and magnitude the slow way; false with the error raised.
bool decode_slow(jpeg_decoder *d, int32_t slot, bool dc, int32_t *symbol, int32_t *value)
{
    int32_t s = decode_symbol(d, slot);
    if (s < 0)
        return false;
    int32_t n = magnitude_bits(dc, s);
    *symbol = s;
    *value = n ? receive_extend(d, n) : 0;
    return plor_errno == 0;
}

// The bit reader's buffer and count, kept in registers while a block is
// decoded and written back to the decoder around every call that uses it.
struct bits_in_hand {
    jpeg_decoder *d;
    uint64_t buffer;
    int32_t count;

    explicit bits_in_hand(jpeg_decoder *dec)
        : d(dec), buffer(dec->bit_buffer), count(dec->bit_count)
    {}
    void store() const
    {
        d->bit_buffer = buffer;
        d->bit_count = count;
    }
    void reload()
    {
        buffer = d->bit_buffer;
        count = d->bit_count;
    }

    // At least 32 bits in hand, or all that come before a marker.
    void ensure32()
    {
        if (count >= 32)
            return;
        uint32_t at = d->in_next;
        if (at + 8 <= d->in_real) {
            uint64_t w = load_be64(d->in_bytes + at);
            if (!has_ff_byte(w)) {
                uint32_t n = uint32_t(64 - count) >> 3;
                buffer |= w >> count;
                count += int32_t(8 * n);
                d->bits_loaded += 8 * n;
                d->in_next = at + n;
                return;
            }
        }
        store();
        load_bits(d);
        reload();
    }

    // The next symbol of the slot and the value of its magnitude bits, when
    // the fast table and the bits in hand give both (true); false
    // otherwise, with nothing taken.
    bool decode_fast(int32_t slot, int32_t *symbol, int32_t *value)
    {
        int32_t e = d->huff_fast[slot][buffer >> (64 - JPEG_FAST_BITS)];
        uint32_t total = fast_total_length(e);
        if (total - 1 >= uint32_t(count))
            return split(true, e, symbol, value);
        buffer <<= total;
        count -= int32_t(total);
        *symbol = fast_symbol(e);
        *value = fast_value(e);
        return true;
    }

    // A code the fast table knows whose magnitude bits it does not hold:
    // both from the bits in hand when they are there (true); false
    // otherwise, with nothing taken.
    bool split(bool dc, int32_t e, int32_t *symbol, int32_t *value)
    {
        int32_t length = fast_code_length(e);
        int32_t s = fast_symbol(e);
        int32_t n = magnitude_bits(dc, s);
        if (length == 0 || n > 16 || length + n > count)
            return false;
        uint32_t v = static_cast<uint32_t>((buffer << length) >> (64 - n));
        buffer <<= length + n;
        count -= length + n;
        *symbol = s;
        *value = extend(v, n);
        return true;
    }

    // The DC symbol of the slot and its magnitude's value; false with the
    // error raised.
    bool decode_dc(int32_t slot, int32_t *symbol, int32_t *value)
    {
        if (decode_fast(slot, symbol, value))
            return true;
        store();
        bool ok = decode_slow(d, slot, true, symbol, value);
        reload();
        return ok;
    }
};

// Decodes the next block of component c into block, which holds zeros:
// the dequantised coefficients in natural order. *given gets bit n set for
// every natural position n given a value (always 0, the DC coefficient).
// False with the error raised.
bool decode_coefficients(jpeg_decoder *d, int32_t c, int32_t *__restrict block, uint64_t *given)
{
    const jpeg_component &comp = d->components[c];
    const uint8_t *q = d->quant_tables[comp.quant_table];
    bits_in_hand bits(d);

    int32_t s, diff;
    bits.ensure32();
    if (!bits.decode_dc(comp.dc_slot, &s, &diff))
        return false;
    d->dc_pred[c] = wrap_add(d->dc_pred[c], diff);
    block[0] = wrap_mul(d->dc_pred[c], q[0]);

    uint64_t mask = 1;
    const int32_t *ac = comp.ac_slot >= 2 ? d->huff_fast[comp.ac_slot] : no_fast_entries;
    for (int32_t k = 1; k <= 63;) {
        int32_t rs, v;
        bits.ensure32();
        int32_t e = ac[bits.buffer >> (64 - JPEG_FAST_BITS)];
        uint32_t total = fast_total_length(e);
        if (__builtin_expect(total - 1 < uint32_t(bits.count), 1)) {
            bits.buffer <<= total;
            bits.count -= int32_t(total);
            rs = fast_symbol(e);
            v = fast_value(e);
        } else if (!bits.split(false, e, &rs, &v)) {
            bits.store();
            bool ok = decode_slow(d, comp.ac_slot, false, &rs, &v);
            bits.reload();
            if (!ok)
                return false;
        }
        if (rs == 0)
            break;
        k += rs >> 4;
        if (k > 63) {
            bits.store();
            fail("jpeg: too many coefficients in block");
            return false;
        }
        uint32_t n = zigzag[k];
        block[n] = v * q[k];
        mask |= uint64_t(1) << n;
        k++;
    }
    bits.store();
    *given = mask;
    return true;
}

} // namespace

void build_fast_table(jpeg_decoder *d, int32_t slot)
{
    for (uint32_t p = 0; p < (1u << JPEG_FAST_BITS); p++) {
        uint8_t symbol = 0;
        int32_t length = match_code(d, slot, p << (16 - JPEG_FAST_BITS), &symbol);
        if (length == 0 || length > JPEG_FAST_BITS) {
            d->huff_fast[slot][p] = 0;
            continue;
        }
        int32_t e = symbol << 8 | length << 16;
        int32_t n = magnitude_bits(slot < 2, symbol);
        if (length + n <= JPEG_FAST_BITS) {
            int32_t v = 0;
            if (n) {
                uint32_t bits = (p >> (JPEG_FAST_BITS - length - n)) & ((1u << n) - 1);
                v = extend(bits, n);
            }
            e |= (length + n) | static_cast<int32_t>(static_cast<uint32_t>(v) << 20);
        }
        d->huff_fast[slot][p] = e;
    }
}

int32_t receive_extend(jpeg_decoder *d, int32_t n)
{
    if (n < 1)
        return 0;
    if (n <= 16) {
        if (d->bit_count < n)
            load_bits(d);
        if (n > d->bit_count) {
            read_past_marker(d);
            return 0;
        }
        uint32_t v = peek_bits(d, n);
        drop_bits(d, n);
        return extend(v, n);
    }
    // The oversized DC sizes of crafted files: unsigned, so that the value
    // wraps instead of overflowing; for n of 32 or more 2^n wraps to 0.
    uint32_t v = 0, first = 0;
    for (int32_t left = n; left > 0;) {
        int32_t take = left < 16 ? left : 16;
        if (d->bit_count < take)
            load_bits(d);
        if (take > d->bit_count) {
            read_past_marker(d);
            return 0;
        }
        uint32_t bits = peek_bits(d, take);
        drop_bits(d, take);
        if (left == n)
            first = bits >> (take - 1);
        v = v << take | bits;
        left -= take;
    }
    if (first == 0)
        v = v + 1 - (n < 32 ? uint32_t(1) << n : 0);
    return static_cast<int32_t>(v);
}

void decode_block_coefficients(jpeg_decoder *d, int32_t c, int32_t *block)
{
    plor_memset(block, 0, 64 * sizeof(int32_t));
    uint64_t given;
    decode_coefficients(d, c, block, &given);
}

void reset_entropy_state(jpeg_decoder *d)
{
    if (d->in_len != 0) {
        // The rest of the current byte is dropped; the whole bytes still in
        // hand go back to the file (a data byte 0xFF took two file bytes).
        uint64_t pos = d->in_start + d->in_next;
        int32_t whole = d->bit_count >> 3, part = d->bit_count & 7;
        for (int32_t i = 0; i < whole; i++)
            pos -= uint8_t(d->bit_buffer << (part + 8 * i) >> 56) == 0xff ? 2 : 1;
        plor_file_seek(d->file, pos);
    }
    d->bit_buffer = 0;
    d->bit_count = 0;
    d->marker_ahead = 0;
    d->bits_loaded = 0;
    d->zeros_from = 0;
    d->end_known = 0;
    d->in_start = 0;
    d->in_next = 0;
    d->in_len = 0;
    d->in_real = 0;
    d->in_at_end = 0;
    d->dc_pred[0] = 0;
    d->dc_pred[1] = 0;
    d->dc_pred[2] = 0;
}

// ---- Block reconstruction ---------------------------------------------------

namespace {

// The one-dimensional transform with 8 fractional bits on x[0], x[stride],
// ... of which only the first N can be non-zero, on 64-bit values so that
// coefficients beyond the range of valid files cannot overflow. bias is
// added to every output.
template <int N, typename T>
__attribute__((always_inline)) inline void idct_1d(const T *x, int stride, int64_t bias, int64_t *y)
{
    auto in = [&](int i) -> int64_t { return i < N ? int64_t(x[i * stride]) : 0; };
    int64_t x0 = in(0), x1 = in(1), x2 = in(2), x3 = in(3);
    int64_t x4 = in(4), x5 = in(5), x6 = in(6), x7 = in(7);

    int64_t e = 139 * (x2 + x6);
    int64_t t2 = e - 473 * x6;
    int64_t t3 = e + 196 * x2;
    int64_t t0 = 256 * (x0 + x4) + bias;
    int64_t t1 = 256 * (x0 - x4) + bias;
    int64_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;

    int64_t z1 = x1 + x7, z2 = x3 + x5, z3 = x3 + x7, z4 = x1 + x5;
    int64_t z5 = 301 * (z3 + z4);
    int64_t w3 = z5 - 502 * z3;
    int64_t w4 = z5 - 100 * z4;
    int64_t a0 = 76 * x7 - 230 * z1 + w3;
    int64_t a1 = 526 * x5 - 656 * z2 + w4;
    int64_t a2 = 787 * x3 - 656 * z2 + w3;
    int64_t a3 = 384 * x1 - 230 * z1 + w4;

    y[0] = t10 + a3;
    y[7] = t10 - a3;
    y[1] = t11 + a2;
    y[6] = t11 - a2;
    y[2] = t12 + a1;
    y[5] = t12 - a1;
    y[3] = t13 + a0;
    y[4] = t13 - a0;
}

// The two passes run over columns and then rows, or, where the block's
// values reach fewer rows than columns and that is less work, over rows and
// then columns (Across): the transform is exact integer arithmetic, and the
// passes act on different indices, so the order changes no result.

// The first pass, over the first lines columns (rows when Across) of which
// only the first N entries can be non-zero; given has bit n set for every
// natural position n that may hold a value. Output j of line l goes to
// tmp[8 j + l]; the entries of tmp of other lines are left as they are (the
// second pass reads only these). The entries read are set back to zero.
template <int N, bool Across>
void first_pass(int32_t *block, uint64_t given, int32_t lines, int64_t *tmp)
{
    const int stride = Across ? 1 : 8;
    for (int32_t l = 0; l < lines; l++) {
        int32_t *x = block + (Across ? 8 * l : l);
        uint64_t in_line = Across ? (given >> (8 * l)) & 0xff : (given >> l) & every_byte;
        if (in_line <= 1) {
            // Nothing after entry 0: x0 x 256 in every output.
            int64_t dc = int64_t(x[0]) * 256;
            for (int j = 0; j < 8; j++)
                tmp[8 * j + l] = dc;
        } else {
            int64_t y[8];
            idct_1d<N>(x, stride, 0, y);
#pragma GCC unroll 8
            for (int j = 0; j < 8; j++)
                tmp[8 * j + l] = y[j];
        }
#pragma GCC unroll 8
        for (int k = 0; k < N; k++)
            x[k * stride] = 0;
    }
}

// What the second pass stores: the sample (128 added, limited to 0..255),
// or the transform's value limited to 32 bits.
struct sample_output {
    static constexpr int64_t bias = int64_t(128) << 19;
    static int32_t store(int64_t v)
    {
        // One test for the usual case of a value already in range.
        if (__builtin_expect(static_cast<uint64_t>(v) > 255, 0))
            return v < 0 ? 0 : 255;
        return static_cast<int32_t>(v);
    }
    static bool all_in_range(const int64_t *y)
    {
        return static_cast<uint64_t>(y[0] | y[1] | y[2] | y[3] | y[4] | y[5] | y[6] | y[7]) <= 255;
    }
};
struct wide_output {
    static constexpr int64_t bias = 0;
    static int32_t store(int64_t v)
    {
        if (v > 2147483647)
            return 2147483647;
        if (v < -2147483647 - 1)
            return -2147483647 - 1;
        return static_cast<int32_t>(v);
    }
    static bool all_in_range(const int64_t *) { return false; }
};

// The second pass, over the 8 rows of tmp, of which only the first N
// entries can be non-zero. Output i of tmp row m is entry (m, i) of the
// block, or (i, m) when Across.
template <int N, bool Across, typename Output, typename T>
void second_pass(const int64_t *tmp, T *out)
{
    auto at = [](int m, int i) { return Across ? 8 * i + m : 8 * m + i; };
    for (int m = 0; m < 8; m++) {
        const int64_t *x = tmp + 8 * m;
        if (N == 1) {
            // x0 x 256 shifted right by 19 is x0 shifted right by 11.
            T v = T(Output::store((x[0] + (Output::bias >> 8)) >> 11));
            for (int i = 0; i < 8; i++)
                out[at(m, i)] = v;
            continue;
        }
        int64_t y[8];
        idct_1d<N>(x, 1, Output::bias, y);
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            y[i] >>= 19;
        // One test for the usual case of a row whose values are all in the
        // range where storing them changes nothing.
        if (Output::all_in_range(y)) {
#pragma GCC unroll 8
            for (int i = 0; i < 8; i++)
                out[at(m, i)] = T(y[i]);
            continue;
        }
#pragma GCC unroll 8
        for (int i = 0; i < 8; i++)
            out[at(m, i)] = T(Output::store(y[i]));
    }
}

template <bool Across, typename Output, typename T>
void second_pass(const int64_t *tmp, int32_t n, T *out)
{
    switch (n) {
    case 1: second_pass<1, Across, Output>(tmp, out); break;
    case 2: second_pass<2, Across, Output>(tmp, out); break;
    case 3: second_pass<3, Across, Output>(tmp, out); break;
    case 4: second_pass<4, Across, Output>(tmp, out); break;
    case 5: second_pass<5, Across, Output>(tmp, out); break;
    case 6: second_pass<6, Across, Output>(tmp, out); break;
    case 7: second_pass<7, Across, Output>(tmp, out); break;
    default: second_pass<8, Across, Output>(tmp, out); break;
    }
}

template <bool Across>
void first_pass(int32_t *block, uint64_t given, int32_t n, int32_t lines, int64_t *tmp)
{
    switch (n) {
    case 1: first_pass<1, Across>(block, given, lines, tmp); break;
    case 2: first_pass<2, Across>(block, given, lines, tmp); break;
    case 3: first_pass<3, Across>(block, given, lines, tmp); break;
    case 4: first_pass<4, Across>(block, given, lines, tmp); break;
    case 5: first_pass<5, Across>(block, given, lines, tmp); break;
    case 6: first_pass<6, Across>(block, given, lines, tmp); break;
    case 7: first_pass<7, Across>(block, given, lines, tmp); break;
    default: first_pass<8, Across>(block, given, lines, tmp); break;
    }
}

// The highest set bit of a non-zero value.
inline int32_t top_bit(uint64_t v) { return 63 - __builtin_clzll(v); }

// The samples of a coefficient block into out (which may be the block
// itself); given has bit n set for every natural position n that may hold a
// value. The coefficients are left zero.
template <typename T>
void block_samples(int32_t *block, uint64_t given, T *out)
{
    if (given <= 1) {
        // Only the DC coefficient: every entry takes the shortcut in both
        // passes, and x0 x 256 shifted right by 11 is x0 shifted right by 3.
        T v = T(sample_output::store((block[0] >> 3) + 128));
        block[0] = 0;
        for (int i = 0; i < 64; i++)
            out[i] = v;
        return;
    }
    uint64_t in_cols = given | given >> 32;
    in_cols |= in_cols >> 16;
    in_cols |= in_cols >> 8;
    int64_t tmp[64];
    int32_t cols = top_bit(in_cols & 0xff) + 1;
    int32_t rows = (top_bit(given) >> 3) + 1;
    if (rows < cols) {
        first_pass<true>(block, given, cols, rows, tmp);
        second_pass<true, sample_output>(tmp, rows, out);
    } else {
        first_pass<false>(block, given, rows, cols, tmp);
        second_pass<false, sample_output>(tmp, cols, out);
    }
}

// Decodes the next block of component c into 8-bit samples; false when an
// error is pending.
bool decode_samples(jpeg_decoder *d, int32_t c, uint8_t *out)
{
    uint64_t given;
    if (!decode_coefficients(d, c, d->coefficients, &given)) {
        plor_memset(d->coefficients, 0, sizeof d->coefficients);
        return false;
    }
    block_samples(d->coefficients, given, out);
    return true;
}

} // namespace

void inverse_dct(int32_t *block)
{
    int64_t tmp[64];
    first_pass<8, false>(block, ~uint64_t(0), 8, tmp);
    second_pass<8, false, wide_output>(tmp, block);
}

void decode_block(jpeg_decoder *d, int32_t c, int32_t *block)
{
    plor_memset(block, 0, 64 * sizeof(int32_t));
    uint64_t given = ~uint64_t(0);
    if (!decode_coefficients(d, c, block, &given))
        given = ~uint64_t(0);
    block_samples(block, given, block);
}

// ---- Colour output ----------------------------------------------------------

namespace {

// Entry v + clamp_offset is v limited to 0..255, for every v that colour
// conversion gives (-227 to 480): as the byte R, and already in the places
// of G and B in a pixel's word.
constexpr int clamp_offset = 384;
struct clamp_tables {
    uint8_t r[1024];
    uint16_t g[1024];
    uint32_t b[1024];
};
constexpr clamp_tables make_clamp_tables()
{
    clamp_tables t{};
    for (int i = 0; i < 1024; i++) {
        int v = i - clamp_offset;
        uint32_t c = uint32_t(v < 0 ? 0 : v > 255 ? 255 : v);
        t.r[i] = uint8_t(c);
        t.g[i] = uint16_t(c << 8);
        t.b[i] = c << 16;
    }
    return t;
}
constexpr clamp_tables clamp_table = make_clamp_tables();

// The products of the colour conversion for every chroma sample value s,
// with Cr or Cb = s - 128: R's term (359 x Cr) >> 8, B's (454 x Cb) >> 8,
// and the two parts of G's, 183 x Cr and 88 x Cb, shifted after adding.
struct chroma_products {
    int32_t r[256];
    int32_t b[256];
    int32_t g_cr[256];
    int32_t g_cb[256];
};
constexpr chroma_products make_chroma_products()
{
    chroma_products t{};
    for (int s = 0; s < 256; s++) {
        t.r[s] = (359 * (s - 128)) >> 8;
        t.b[s] = (454 * (s - 128)) >> 8;
        t.g_cr[s] = 183 * (s - 128);
        t.g_cb[s] = 88 * (s - 128);
    }
    return t;
}
constexpr chroma_products chroma_table = make_chroma_products();

inline void store_bytes(uint8_t *to, uint64_t v, int n)
{
    __builtin_memcpy(to, &v, n); // little-endian: the low byte first
}

// What one chroma sample gives the pixels that share it: for each of R, G
// and B the entry of its clamp table at which the luma sample indexes the
// output (Y + term, limited to 0..255).
struct chroma_terms {
    const uint8_t *r;
    const uint16_t *g;
    const uint32_t *b;
};

// Bytes R, G, B of one pixel as the low three bytes of a word.
inline uint32_t colour_pixel(const chroma_terms &t, uint32_t lum)
{
    return uint32_t(t.r[lum]) | uint32_t(t.g[lum]) | t.b[lum];
}

// One pixel row of an MCU, cols pixels (at least 1): pair(x) gives pixels
// x and x + 1 as the low six bytes of a word. A pair goes out as one 8-byte
// store, whose last two bytes the next store overwrites; the last one or
// two pixels are stored exactly. Width is the MCU's width: rows that fill
// it are written with a loop the compiler unrolls.
template <uint32_t Width, typename Pair>
inline void emit_row(uint8_t *out, uint32_t cols, Pair pair)
{
    if (cols == Width) {
#pragma GCC unroll 8
        for (uint32_t x = 0; x + 2 < Width; x += 2)
            store_bytes(out + 3 * x, pair(x), 8);
        store_bytes(out + 3 * (Width - 2), pair(Width - 2), 6);
        return;
    }
    uint32_t x = 0;
    for (; x + 2 < cols; x += 2, out += 6)
        store_bytes(out, pair(x), 8);
    store_bytes(out, pair(x), x + 2 == cols ? 6 : 3);
}

// The luma sample of pixel column x (0 to 15) of a row whose first 8
// samples are in one block and the rest in the block beside it.
inline uint32_t luma_at(const uint8_t *row, uint32_t x) { return row[(x & 7) + (x >> 3) * 64]; }

// One pixel row of a colour MCU, with the chroma terms of entries x >> H.
template <int H>
void emit_colour_row(uint8_t *out, const uint8_t *luma_row, const chroma_terms *terms,
                     uint32_t cols)
{
    emit_row<8u << H>(out, cols, [&](uint32_t x) {
        // x is even: with H = 1 both pixels share their chroma sample.
        uint64_t p0 = colour_pixel(terms[x >> H], luma_at(luma_row, x));
        uint64_t p1 = colour_pixel(terms[(x + 1) >> H], luma_at(luma_row, x + 1));
        return p0 | p1 << 24;
    });
}

// One pixel row of a grey MCU.
template <int H>
void emit_grey_row(uint8_t *out, const uint8_t *luma_row, uint32_t cols)
{
    emit_row<8u << H>(out, cols, [&](uint32_t x) {
        return uint64_t(luma_at(luma_row, x)) * 0x010101u |
               uint64_t(luma_at(luma_row, x + 1)) * 0x010101000000u;
    });
}

// A whole 16 x 16 MCU of 2x2 luma sampling: each chroma sample's terms are
// loaded once for the two pixels it gives in each of its two rows.
void emit_full_2x2(uint8_t *out, size_t stride, const uint8_t (*luma)[64],
                   const chroma_terms *terms)
{
    for (uint32_t cy = 0; cy < 8; cy++) {
        uint8_t *out0 = out + 2 * cy * stride, *out1 = out0 + stride;
        const uint8_t *row0 = luma[2 * (cy >> 2)] + 16 * (cy & 3), *row1 = row0 + 8;
        const chroma_terms *t = terms + 8 * cy;
#pragma GCC unroll 8
        for (uint32_t cx = 0; cx < 8; cx++) {
            const chroma_terms &c = t[cx];
            uint32_t x = 2 * cx;
            uint64_t top = colour_pixel(c, luma_at(row0, x)) |
                           uint64_t(colour_pixel(c, luma_at(row0, x + 1))) << 24;
            uint64_t bottom = colour_pixel(c, luma_at(row1, x)) |
                              uint64_t(colour_pixel(c, luma_at(row1, x + 1))) << 24;
            int n = cx < 7 ? 8 : 6;
            store_bytes(out0 + 3 * x, top, n);
            store_bytes(out1 + 3 * x, bottom, n);
        }
    }
}

} // namespace

void emit_mcu(jpeg_decoder *d)
{
    uint32_t mcu_width = 8u << d->h_shift;
    uint32_t mcu_height = 8u << d->v_shift;
    uint32_t mcu_cols = (d->image_width + mcu_width - 1) >> (d->h_shift + 3);
    uint32_t mcu_rows = (d->image_height + mcu_height - 1) >> (d->v_shift + 3);
    uint32_t rows =
        d->mcu_row == mcu_rows - 1 ? d->image_height - d->mcu_row * mcu_height : mcu_height;
    uint32_t cols =
        d->mcu_col == mcu_cols - 1 ? d->image_width - d->mcu_col * mcu_width : mcu_width;
    size_t stride = size_t(d->image_width) * 3;

    if (d->component_count > 2) {
        // The chroma terms depend on the chroma sample alone: work them out
        // once for the 1, 2 or 4 pixels that share it.
        chroma_terms terms[64];
        const uint8_t *r = clamp_table.r + clamp_offset;
        const uint16_t *g = clamp_table.g + clamp_offset;
        const uint32_t *b = clamp_table.b + clamp_offset;
        for (int p = 0; p < 64; p++) {
            uint32_t cr = d->cr_block[p], cb = d->cb_block[p];
            terms[p].r = r + chroma_table.r[cr];
            terms[p].g = g - ((chroma_table.g_cr[cr] + chroma_table.g_cb[cb]) >> 8);
            terms[p].b = b + chroma_table.b[cb];
        }
        if (rows == 16 && cols == 16) {
            emit_full_2x2(d->out_pos, stride, d->luma_blocks, terms);
            return;
        }
        for (uint32_t y = 0; y < rows; y++) {
            uint8_t *out = d->out_pos + y * stride;
            // Luma block 2 x (y / 8) + (x / 8), entry 8 x (y % 8) + (x % 8).
            const uint8_t *luma_row = d->luma_blocks[2 * (y >> 3)] + 8 * (y & 7);
            uint32_t c = 8 * (y >> d->v_shift);
            if (d->h_shift)
                emit_colour_row<1>(out, luma_row, terms + c, cols);
            else
                emit_colour_row<0>(out, luma_row, terms + c, cols);
        }
    } else {
        for (uint32_t y = 0; y < rows; y++) {
            const uint8_t *luma_row = d->luma_blocks[2 * (y >> 3)] + 8 * (y & 7);
            if (d->h_shift)
                emit_grey_row<1>(d->out_pos + y * stride, luma_row, cols);
            else
                emit_grey_row<0>(d->out_pos + y * stride, luma_row, cols);
        }
    }
}

// ---- Scan -------------------------------------------------------------------

namespace {

struct scan_geometry {
    uint32_t mcu_width, mcu_height, mcu_cols, mcu_rows;
    int32_t blocks_down, blocks_across;
};

scan_geometry geometry_of(const jpeg_decoder *d)
{
    scan_geometry g;
    g.mcu_width = 8u << d->h_shift;
    g.mcu_height = 8u << d->v_shift;
    g.mcu_cols = (d->image_width + g.mcu_width - 1) >> (d->h_shift + 3);
    g.mcu_rows = (d->image_height + g.mcu_height - 1) >> (d->v_shift + 3);
    g.blocks_down = 1 << d->v_shift;
    g.blocks_across = 1 << d->h_shift;
    return g;
}

// Decodes the blocks of the next MCU into the sample blocks: luminance,
// then Cb, then Cr. False when an error is pending.
bool decode_mcu(jpeg_decoder *d, const scan_geometry &g)
{
    for (int32_t b = 0; b < g.blocks_down; b++)
        for (int32_t a = 0; a < g.blocks_across; a++)
            if (!decode_samples(d, 0, d->luma_blocks[2 * b + a]))
                return false;
    if (d->component_count > 2) {
        if (!decode_samples(d, 1, d->cb_block) || !decode_samples(d, 2, d->cr_block))
            return false;
    }
    return plor_errno == 0;
}

// Moves the scan position on by n MCUs in raster order.
void advance(jpeg_decoder *d, const scan_geometry &g, uint64_t n)
{
    if (n == 1 && d->mcu_col + 1 < g.mcu_cols) {
        d->mcu_col++;
        d->out_pos += size_t(g.mcu_width) * 3;
        return;
    }
    uint64_t at = uint64_t(d->mcu_row) * g.mcu_cols + d->mcu_col + n;
    d->mcu_row = static_cast<uint32_t>(at / g.mcu_cols);
    d->mcu_col = static_cast<uint32_t>(at % g.mcu_cols);
    if (d->mcu_row < g.mcu_rows)
        d->out_pos = bitmap_storage(d) + (size_t(d->mcu_row) * g.mcu_height * d->image_width +
                                          size_t(d->mcu_col) * g.mcu_width) *
                                             3;
}

// Whether the MCUs decoded so far took bits from the zeros past the end of
// the file. The scan then cannot end before the file does, so the marker
// read that follows it fails: the load is bound to fail.
bool past_end(const jpeg_decoder *d)
{
    return d->end_known && d->bits_loaded - uint64_t(d->bit_count) >= d->zeros_from;
}

// The MCU just decoded took bits past the end of the file. Its pixels and
// those of the MCUs after it would be destroyed with the bitmap, so they are
// not made; what is left to find is the first error, if any. From here on
// every bit is 0, so every block of a component decodes as every other
// block of that component does after the first MCU: one more MCU tells
// whether any of the rest raises an error. Without one, the rest of the
// interval or of the image goes by without being decoded.
void finish_past_end(jpeg_decoder *d, const scan_geometry &g, int32_t left)
{
    uint64_t total = uint64_t(g.mcu_cols) * g.mcu_rows;
    advance(d, g, 1);
    left--;
    uint64_t at = uint64_t(d->mcu_row) * g.mcu_cols + d->mcu_col;
    uint64_t rest = total - at;
    if (d->restart_interval != 0 && rest > uint64_t(left))
        rest = left < 0 ? 0 : uint64_t(left);
    if (rest == 0)
        return;
    if (!decode_mcu(d, g))
        return;
    advance(d, g, rest);
}

} // namespace

void decode_scan(jpeg_decoder *d)
{
    int32_t left = d->restart_interval;
    scan_geometry g = geometry_of(d);

    while (d->mcu_row < g.mcu_rows) {
        if (d->restart_interval != 0 && left == 0)
            break;
        if (!decode_mcu(d, g))
            break;
        if (past_end(d)) {
            finish_past_end(d, g, left);
            break;
        }
        emit_mcu(d);
        left--;
        advance(d, g, 1);
    }
    reset_entropy_state(d);
}

// ---- Reader entry -----------------------------------------------------------

extern "C" plor_err_t jpeg_load_bitmap(plor_video_bitmap **bitmap, const char *filename)
{
    plor_file_t file = plor_buffile_open(filename, 0);
    if (!file)
        return plor_errno;

    jpeg_decoder *d = static_cast<jpeg_decoder *>(plor_zalloc(sizeof(jpeg_decoder)));
    if (d) {
        d->file = file;
        d->bitmap_slot = bitmap;
        if (read_marker(d) != MARKER_SOI) {
            fail("jpeg: invalid jpeg file");
        } else {
            for (;;) {
                if (plor_errno)
                    break;
                uint8_t marker = read_marker(d);
                if (plor_errno)
                    break;
                plor_real_dprintf(source_path, __LINE__, "jpeg", "jpeg marker: %x\n", marker);
                if (marker == MARKER_EOI)
                    break;
                switch (marker) {
                case MARKER_SOF0: parse_sof0(d); break;
                case MARKER_DHT: parse_dht(d); break;
                case MARKER_SOS: parse_sos(d); break;
                case MARKER_DQT: parse_dqt(d); break;
                case MARKER_DRI: parse_dri(d); break;
                default:
                    if (marker >= MARKER_RST0 && marker <= MARKER_RST7) {
                        // Without a bitmap there is no scan to resume.
                        if (!d->out_pos)
                            fail("jpeg: restart marker outside scan");
                        else
                            decode_scan(d);
                    } else {
                        skip_segment(d);
                    }
                    break;
                }
            }
        }
        for (int i = 0; i < 4; i++)
            plor_free(d->huff_values[i]);
        plor_free(d);
    }
    if (plor_errno) {
        plor_video_bitmap_destroy(*bitmap);
        *bitmap = nullptr;
    }
    plor_file_close(file);
    return plor_errno;
}

// ---- Registration -----------------------------------------------------------

namespace {

plor_video_bitmap_reader reader_dot_jpeg = {".jpeg", jpeg_load_bitmap, nullptr};
plor_video_bitmap_reader reader_dot_jpg = {".jpg", jpeg_load_bitmap, nullptr};

} // namespace

extern "C" void plor_mod_init(void)
{
    plor_video_bitmap_reader_register(&reader_dot_jpg);
    plor_video_bitmap_reader_register(&reader_dot_jpeg);
}

extern "C" void plor_mod_fini(void)
{
    plor_video_bitmap_reader_unregister(&reader_dot_jpeg);
    plor_video_bitmap_reader_unregister(&reader_dot_jpg);
}
