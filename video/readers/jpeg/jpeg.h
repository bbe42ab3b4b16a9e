// The baseline JPEG bitmap reader: decoder state and its steps. The module
// itself exports only plor_mod_init and plor_mod_fini; the rest is declared
// here for the tests, which build the same source into their programs.
#ifndef VIDEO_READERS_JPEG_JPEG_H
#define VIDEO_READERS_JPEG_JPEG_H

#include "host/plor.h"

struct jpeg_component {
    int32_t quant_table; // 0 or 1
    int32_t dc_slot;     // Huffman slot 0 or 1
    int32_t ac_slot;     // Huffman slot 2 or 3
};

// Bytes of the scan read from the host at once.
#define JPEG_INPUT_SIZE 4096
// Bits of the fast Huffman lookup.
#define JPEG_FAST_BITS 10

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
    uint8_t luma_blocks[4][64];          // samples; block row b, column a: entry 2b + a
    uint8_t cr_block[64];
    uint8_t cb_block[64];
    int32_t v_shift;
    int32_t h_shift;
    int32_t restart_interval; // MCUs an interval, 0 for none
    uint32_t mcu_row;
    uint32_t mcu_col;
    int32_t dc_pred[3];
    int32_t component_count; // 1 or 3

    // The bit reader. bit_buffer holds the next bit_count bits of the scan
    // data, most significant first (stuffed zero bytes removed); the bits
    // below them are 0 or the first bits of the next data byte.
    uint64_t bit_buffer;
    int32_t bit_count;
    int32_t marker_ahead; // the data stops at a marker: no bits after bit_count
    uint64_t bits_loaded; // bits put into bit_buffer since the last reset
    uint64_t zeros_from;  // bits_loaded where the zeros past the end of the file
                          // begin (0 while not known: see end_known)
    int32_t end_known;

    // The scan's bytes as read ahead from the host: in_bytes[0] lies at file
    // position in_start; in_next is the next byte for the bit reader; the
    // first in_real of in_len bytes are the file's, the rest the zeros that
    // reads past its end yield.
    uint64_t in_start;
    uint32_t in_next;
    uint32_t in_len;
    uint32_t in_real;
    int32_t in_at_end; // the file's end has been read
    uint8_t in_bytes[JPEG_INPUT_SIZE];

    // Per slot and next JPEG_FAST_BITS bits: 0 when no code of that many
    // bits or fewer starts there; else the symbol (bits 8-15) and the code
    // length (bits 16-19), and where the symbol's magnitude bits fit as
    // well, the code and magnitude bits together (bits 0-6) and the
    // magnitude's value (bits 20-31). Built by build_fast_table from
    // huff_limit, huff_offset and huff_values whenever they change.
    int32_t huff_fast[4][1 << JPEG_FAST_BITS];
    int32_t coefficients[64]; // the block being decoded; zero between blocks
};

extern "C" plor_err_t jpeg_load_bitmap(struct plor_video_bitmap **bitmap, const char *filename);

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
void build_fast_table(jpeg_decoder *d, int32_t slot);
// The next symbol of the slot, or -1 with the error raised.
int32_t decode_symbol(jpeg_decoder *d, int32_t slot);
int32_t receive_extend(jpeg_decoder *d, int32_t n);
void decode_block_coefficients(jpeg_decoder *d, int32_t c, int32_t *block);
void reset_entropy_state(jpeg_decoder *d);

// Block reconstruction and colour output. decode_block gives the samples
// as 32-bit values; the scan decodes them into the decoder's 8-bit blocks.
void decode_block(jpeg_decoder *d, int32_t c, int32_t *block);
void inverse_dct(int32_t *block);
void decode_scan(jpeg_decoder *d);
void emit_mcu(jpeg_decoder *d);

#endif
