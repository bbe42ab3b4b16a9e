// The bit-by-bit reader as the jpeg module had it before its decoder was
// made faster, kept unchanged as the reference that the tests hold the
// module's reader to: the same pixels and the same first message on every
// input. Only its names are moved into a namespace of their own (and the
// module declarations and reader registration left out).
#include "tests/jpeg/reference_reader.h"

namespace jpeg_reference {

struct jpeg_component {
    int32_t quant_table; // 0 or 1
    int32_t dc_slot;     // Huffman slot 0 or 1
    int32_t ac_slot;     // Huffman slot 2 or 3
};

// One per call of the handler, allocated zero-filled.
struct jpeg_decoder {
    plor_file_t file;
    struct plor_video_bitmap **bitmap_slot;
    uint8_t *out_pos; // top-left pixel of the next MCU
    uint32_t image_width;
    uint32_t image_height;
    uint8_t *huff_values[4];             // slot = table id + 2 x class
    int32_t huff_offset[4][16];          // value index minus code, per code length
    int32_t huff_limit[4][16];           // first code above those of each length
    uint8_t quant_tables[2][64];         // zigzag order, as stored in the file
    struct jpeg_component components[3]; // index = component id - 1
    int32_t luma_blocks[4][64];          // block row b, column a: entry 2b + a
    int32_t cr_block[64];
    int32_t cb_block[64];
    int32_t v_shift;
    int32_t h_shift;
    int32_t restart_interval; // MCUs an interval, 0 for none
    uint32_t mcu_row;
    uint32_t mcu_col;
    int32_t dc_pred[3];
    int32_t component_count; // 1 or 3
    int32_t bit_mask;        // next bit of bit_byte; 0: fetch a byte
    int32_t bit_byte;
};

// Byte readers (missing bytes at the end of the file read as 0).
uint8_t read_u8(plor_file_t file);
uint16_t read_u16_be(plor_file_t file);
uint8_t read_marker(jpeg_decoder *d);
void skip_segment(jpeg_decoder *d);

// Marker segments.
void parse_dht(jpeg_decoder *d);
void parse_dqt(jpeg_decoder *d);
void parse_sof0(jpeg_decoder *d);
void parse_dri(jpeg_decoder *d);
void parse_sos(jpeg_decoder *d);

// Entropy decoding.
int32_t next_bit(jpeg_decoder *d);
uint8_t decode_huffman(jpeg_decoder *d, int32_t slot);
int32_t receive_extend(jpeg_decoder *d, int32_t n);
void decode_block_coefficients(jpeg_decoder *d, int32_t c, int32_t *block);
void reset_entropy_state(jpeg_decoder *d);

// Block reconstruction and colour output.
void decode_block(jpeg_decoder *d, int32_t c, int32_t *block);
void inverse_dct(int32_t *block);
void decode_scan(jpeg_decoder *d);
void emit_mcu(jpeg_decoder *d);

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

namespace {

// Fetches the next data byte for next_bit: true with bit_mask at 0x80, or
// false with the error raised and bit_mask left at 0. Kept out of line so
// that the per-bit path stays small.
__attribute__((noinline)) bool fetch_byte(jpeg_decoder *d)
{
    d->bit_byte = read_u8(d->file);
    if (d->bit_byte == 0xff && read_u8(d->file) != 0) {
        fail("jpeg: invalid 0xFF in data stream");
        return false;
    }
    d->bit_mask = 0x80;
    return true;
}

} // namespace

int32_t next_bit(jpeg_decoder *d)
{
    if (d->bit_mask == 0 && !fetch_byte(d))
        return 0;
    int32_t bit = (d->bit_byte & d->bit_mask) != 0;
    d->bit_mask >>= 1;
    return bit;
}

uint8_t decode_huffman(jpeg_decoder *d, int32_t slot)
{
    const int32_t *limit = d->huff_limit[slot];
    const int32_t *offset = d->huff_offset[slot];
    int32_t code = 0;
    for (int l = 0; l < 16; l++) {
        code = 2 * code + next_bit(d);
        if (code < limit[l])
            return d->huff_values[slot][code + offset[l]];
    }
    fail("jpeg: huffman decode fails");
    return 0;
}

int32_t receive_extend(jpeg_decoder *d, int32_t n)
{
    // Unsigned, so that the oversized DC sizes of crafted files wrap instead
    // of overflowing; for n of 32 or more 2^n wraps to 0.
    uint32_t first = static_cast<uint32_t>(next_bit(d));
    uint32_t v = first;
    for (int32_t i = 1; i < n; i++)
        v = 2 * v + static_cast<uint32_t>(next_bit(d));
    if (first == 0)
        v = v + 1 - (n < 32 ? uint32_t(1) << n : 0);
    return static_cast<int32_t>(v);
}

void decode_block_coefficients(jpeg_decoder *d, int32_t c, int32_t *block)
{
    plor_memset(block, 0, 64 * sizeof(int32_t));
    const jpeg_component &comp = d->components[c];
    const uint8_t *q = d->quant_tables[comp.quant_table];

    uint8_t s = decode_huffman(d, comp.dc_slot);
    int32_t diff = s ? receive_extend(d, s) : 0;
    d->dc_pred[c] = wrap_add(d->dc_pred[c], diff);
    block[0] = wrap_mul(d->dc_pred[c], q[0]);

    int32_t k = 1;
    do {
        uint8_t rs = decode_huffman(d, comp.ac_slot);
        if (rs == 0)
            break;
        int32_t r = rs >> 4;
        int32_t size = rs & 15;
        int32_t v = size ? receive_extend(d, size) : 0;
        int32_t p = k + r;
        if (p > 63) {
            fail("jpeg: too many coefficients in block");
            break;
        }
        block[zigzag[p]] = v * q[p];
        k = p + 1;
    } while (k <= 63);
}

void reset_entropy_state(jpeg_decoder *d)
{
    d->bit_mask = 0;
    d->dc_pred[0] = 0;
    d->dc_pred[1] = 0;
    d->dc_pred[2] = 0;
}

// ---- Block reconstruction ---------------------------------------------------

namespace {

// The one-dimensional transform with 8 fractional bits, on 64-bit values so
// that coefficients beyond the range of valid files cannot overflow.
inline void idct_1d(int64_t x0, int64_t x1, int64_t x2, int64_t x3, int64_t x4, int64_t x5,
                    int64_t x6, int64_t x7, int64_t *y)
{
    int64_t e = 139 * (x2 + x6);
    int64_t t2 = e - 473 * x6;
    int64_t t3 = e + 196 * x2;
    int64_t t0 = 256 * (x0 + x4);
    int64_t t1 = 256 * (x0 - x4);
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

inline int32_t saturate32(int64_t v)
{
    if (v > 2147483647)
        return 2147483647;
    if (v < -2147483647 - 1)
        return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// The sample of a transform output: 128 added, limited to 0..255. Applied
// to the 64-bit output directly, it gives what saturating to 32 bits first
// would give.
inline int32_t output_sample(int64_t v)
{
    if (static_cast<uint64_t>(v + 128) > 255)
        return v < 0 ? 0 : 255;
    return int32_t(v) + 128;
}

// The transform in place; with Samples, each output becomes its sample
// (decode_block's last step folded into the transform's last pass).
template <bool Samples>
void transform_block(int32_t *block)
{
    auto store = [](int64_t v) { return Samples ? output_sample(v) : saturate32(v); };
    // A block with no AC coefficient takes the shortcut in every column and
    // then in every row: x0 x 256 shifted right by 11 is x0 shifted right by
    // 3, in every entry.
    int32_t ac = 0;
    for (int i = 1; i < 64; i++)
        ac |= block[i];
    if (ac == 0) {
        int32_t v = store(block[0] >> 3);
        for (int i = 0; i < 64; i++)
            block[i] = v;
        return;
    }
    int64_t tmp[64];
    int64_t y[8];
    for (int c = 0; c < 8; c++) {
        const int32_t *x = block + c;
        if ((x[8] | x[16] | x[24] | x[32] | x[40] | x[48] | x[56]) == 0) {
            int64_t dc = int64_t(x[0]) * 256;
            for (int r = 0; r < 8; r++)
                tmp[8 * r + c] = dc;
            continue;
        }
        idct_1d(x[0], x[8], x[16], x[24], x[32], x[40], x[48], x[56], y);
        tmp[c] = y[0];
        tmp[8 + c] = y[1];
        tmp[16 + c] = y[2];
        tmp[24 + c] = y[3];
        tmp[32 + c] = y[4];
        tmp[40 + c] = y[5];
        tmp[48 + c] = y[6];
        tmp[56 + c] = y[7];
    }
    for (int r = 0; r < 8; r++) {
        const int64_t *x = tmp + 8 * r;
        int32_t *out = block + 8 * r;
        if ((x[1] | x[2] | x[3] | x[4] | x[5] | x[6] | x[7]) == 0) {
            int32_t v = store(x[0] >> 11);
            for (int i = 0; i < 8; i++)
                out[i] = v;
            continue;
        }
        idct_1d(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], y);
        out[0] = store(y[0] >> 19);
        out[1] = store(y[1] >> 19);
        out[2] = store(y[2] >> 19);
        out[3] = store(y[3] >> 19);
        out[4] = store(y[4] >> 19);
        out[5] = store(y[5] >> 19);
        out[6] = store(y[6] >> 19);
        out[7] = store(y[7] >> 19);
    }
}

} // namespace

void inverse_dct(int32_t *block) { transform_block<false>(block); }

void decode_block(jpeg_decoder *d, int32_t c, int32_t *block)
{
    decode_block_coefficients(d, c, block);
    transform_block<true>(block);
}

namespace {

inline uint8_t clamp255(int32_t v)
{
    // One test for the usual case of a value already in range.
    if (static_cast<uint32_t>(v) > 255)
        return v < 0 ? 0 : 255;
    return static_cast<uint8_t>(v);
}

// One pixel row of a colour MCU: cols pixels from the luma row (block 0's
// entries, then block 1's from pixel column 8), with the chroma terms of
// chroma row entries x >> H.
template <int H>
void emit_colour_row(uint8_t *out, const int32_t *luma_row, const int32_t *r_add,
                     const int32_t *g_sub, const int32_t *b_add, uint32_t cols)
{
    uint32_t first = cols < 8 ? cols : 8;
    for (uint32_t x = 0; x < first; x++, out += 3) {
        int32_t lum = luma_row[x];
        out[0] = clamp255(lum + r_add[x >> H]);
        out[1] = clamp255(lum - g_sub[x >> H]);
        out[2] = clamp255(lum + b_add[x >> H]);
    }
    for (uint32_t x = 8; x < cols; x++, out += 3) {
        int32_t lum = luma_row[64 + x - 8];
        out[0] = clamp255(lum + r_add[x >> H]);
        out[1] = clamp255(lum - g_sub[x >> H]);
        out[2] = clamp255(lum + b_add[x >> H]);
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
    const int32_t *luma = &d->luma_blocks[0][0];

    if (d->component_count > 2) {
        // The chroma terms depend on the chroma sample alone: work them out
        // once for the 1, 2 or 4 pixels that share it.
        int32_t r_add[64], g_sub[64], b_add[64];
        for (int p = 0; p < 64; p++) {
            int32_t cr = d->cr_block[p] - 128;
            int32_t cb = d->cb_block[p] - 128;
            r_add[p] = (359 * cr) >> 8;
            g_sub[p] = (183 * cr + 88 * cb) >> 8;
            b_add[p] = (454 * cb) >> 8;
        }
        for (uint32_t y = 0; y < rows; y++) {
            uint8_t *out = d->out_pos + y * stride;
            // Luma block 2 x (y / 8) + (x / 8), entry 8 x (y % 8) + (x % 8).
            const int32_t *luma_row = luma + 2 * 64 * (y >> 3) + 8 * (y & 7);
            uint32_t c = 8 * (y >> d->v_shift);
            if (d->h_shift)
                emit_colour_row<1>(out, luma_row, r_add + c, g_sub + c, b_add + c, cols);
            else
                emit_colour_row<0>(out, luma_row, r_add + c, g_sub + c, b_add + c, cols);
        }
    } else {
        for (uint32_t y = 0; y < rows; y++) {
            uint8_t *out = d->out_pos + y * stride;
            const int32_t *luma_row = luma + 2 * 64 * (y >> 3) + 8 * (y & 7);
            for (uint32_t x = 0; x < cols; x++) {
                uint8_t lum = clamp255(luma_row[(x >> 3) * 64 + (x & 7)]);
                out[0] = out[1] = out[2] = lum;
                out += 3;
            }
        }
    }
}

void decode_scan(jpeg_decoder *d)
{
    int32_t left = d->restart_interval;
    uint32_t mcu_width = 8u << d->h_shift;
    uint32_t mcu_height = 8u << d->v_shift;
    uint32_t mcu_cols = (d->image_width + mcu_width - 1) >> (d->h_shift + 3);
    uint32_t mcu_rows = (d->image_height + mcu_height - 1) >> (d->v_shift + 3);
    int32_t blocks_down = 1 << d->v_shift;
    int32_t blocks_across = 1 << d->h_shift;

    while (d->mcu_row < mcu_rows) {
        if (d->restart_interval != 0 && left == 0)
            break;
        for (int32_t b = 0; b < blocks_down; b++)
            for (int32_t a = 0; a < blocks_across; a++)
                decode_block(d, 0, d->luma_blocks[2 * b + a]);
        if (d->component_count > 2) {
            decode_block(d, 1, d->cb_block);
            decode_block(d, 2, d->cr_block);
        }
        if (plor_errno)
            break;
        emit_mcu(d);
        left--;
        d->mcu_col++;
        if (d->mcu_col == mcu_cols) {
            d->mcu_col = 0;
            d->mcu_row++;
            if (d->mcu_row < mcu_rows)
                d->out_pos =
                    bitmap_storage(d) + size_t(d->mcu_row) * mcu_height * d->image_width * 3;
        } else {
            d->out_pos += size_t(mcu_width) * 3;
        }
    }
    reset_entropy_state(d);
}

// ---- Reader entry -----------------------------------------------------------

plor_err_t load_bitmap(plor_video_bitmap **bitmap, const char *filename)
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
#undef fail

} // namespace jpeg_reference
