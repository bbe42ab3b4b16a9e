// Helpers for the jpeg reader tests: crafted files, decoding from memory,
// PPM files and PSNR.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

using bytes = std::vector<uint8_t>;

// A JPEG file as a list of marker segments; serialised as SOI, each
// segment (marker, 16-bit length, payload), the scan data right after the
// SOS segment, then EOI.
struct jpeg_segment {
    uint8_t marker;
    bytes payload;
    bool raw = false; // payload written as is after the marker, no length
};
struct crafted_jpeg {
    std::vector<jpeg_segment> segments;
    bytes scan;
    bool eoi = true;
    bytes serialise() const;
    jpeg_segment *find(uint8_t marker);
};

// Segment payloads.
bytes dqt_payload(uint8_t pq_tq, uint8_t value); // one table, all entries value
bytes dht_payload(uint8_t class_id, const bytes &counts16, const bytes &values);
bytes sof0_payload(uint16_t height, uint16_t width,
                   const std::vector<std::array<uint8_t, 3>> &components);
bytes sos_payload(const std::vector<std::array<uint8_t, 2>> &components);

// A grayscale 8 x 8 file (one block) with small two-bit Huffman tables:
//   DC (slot 0): 00 -> size 0, 01 -> 1, 10 -> 2, 11 -> 11
//   AC (slot 2): 00 -> EOB, 01 -> ZRL, 10 -> run 0 size 1, 11 -> run 1 size 1
// and quantisation table 0 all ones. The scan codes DC size 0 and EOB for
// every block.
crafted_jpeg minimal_gray(uint16_t width = 8, uint16_t height = 8);

struct decode_result {
    plor_err_t status = 0;
    std::string message;
    bool slot_null = true;
    unsigned width = 0, height = 0;
    bytes rgb;
};

// Decodes with the reader built into this program (jpeg_load_bitmap), from
// memory. Checks that a failure leaves the slot null and that nothing leaks.
decode_result decode_builtin(const bytes &file);
// The same with the reference reader (the original bit-by-bit decoder).
decode_result decode_reference(const bytes &file);
// Both readers from a file on disk, through the host's buffered reads.
decode_result decode_builtin_file(const std::string &path);
decode_result decode_reference_file(const std::string &path);
// Fails the current test unless both results are the same in every respect:
// status, first message, slot, size and every pixel byte.
void expect_same_result(const decode_result &got, const decode_result &reference,
                        const std::string &what);
// Decodes through whatever reader the host picks for the name.
decode_result decode_with_host(const std::string &path);

// Reads a binary PPM (P6) or PGM (P5, expanded to RGB).
bool read_pnm(const std::string &path, unsigned &width, unsigned &height, bytes &rgb);
double psnr(const bytes &a, const bytes &b);

std::string module_path();
