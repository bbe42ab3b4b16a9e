// The packer of the loader's C code and data: writes the stream that
// images/loader/bios/unpack.h describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The packed stream of data (at most 65536 bytes apart, any size). Parses
// a few times, each time with bit costs from the previous parse, and keeps
// the shortest stream.
std::vector<uint8_t> pack_stream(const std::vector<uint8_t> &data);

// Unpacks stream as the loader does (the same C code, built for the host),
// split into pieces of the given sizes (the rest in a last one). True when
// it gives exactly total bytes into out.
bool unpack_check(const std::vector<uint8_t> &stream, uint32_t total, std::vector<uint8_t> &out,
                  const std::vector<size_t> &piece_sizes = {});
