// The baseline JPEG bitmap reader: decoder state and its steps. The module
// itself exports only plor_mod_init and plor_mod_fini; the rest is declared
// here for the tests, which build the same source into their programs.
#ifndef VIDEO_READERS_JPEG_JPEG_H
#define VIDEO_READERS_JPEG_JPEG_H

#include "host/plor.h"

struct jpeg_component {
    int32_t quant_table;  // 0 or 1
    int32_t dc_slot;      // Huffman slot 0 or 1
    int32_t ac_slot;      // Huffman slot 2 or 3
};

// One per call of the handler, allocated zero-filled.
struct jpeg_decoder {
    plor_file_t file;
    struct plor_video_bitmap **bitmap_slot;
    uint8_t *out_pos;            // top-left pixel of the next MCU
    uint32_t image_width;
    uint32_t image_height;
    uint8_t *huff_values[4];     // slot = table id + 2 x class
    int32_t huff_offset[4][16];  // value index minus code, per code length
    int32_t huff_limit[4][16];   // first code above those of each length
    uint8_t quant_tables[2][64]; // zigzag order, as stored in the file
    struct jpeg_component components[3];  // index = component id - 1
    int32_t luma_blocks[4][64];  // block row b, column a: entry 2b + a
    int32_t cr_block[64];
    int32_t cb_block[64];
    int32_t v_shift;
    int32_t h_shift;
    int32_t restart_interval;    // MCUs an interval, 0 for none
    uint32_t mcu_row;
    uint32_t mcu_col;
    int32_t dc_pred[3];
    int32_t component_count;     // 1 or 3
    int32_t bit_mask;            // next bit of bit_byte; 0: fetch a byte
    int32_t bit_byte;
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

#endif
