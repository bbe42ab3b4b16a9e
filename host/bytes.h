// Little-endian field access for byte buffers.
#pragma once

#include <cstdint>

// Assembles and splits 32- and 64-bit integers, and reads 16-bit ones, a byte at a time with the
// lowest address least significant, so neither byte order nor alignment matters; bytes 34 12 read
// as 0x1234.
inline uint16_t get_le16(const unsigned char *p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t get_le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t get_le64(const unsigned char *p)
{
    return uint64_t(get_le32(p)) | uint64_t(get_le32(p + 4)) << 32;
}
inline void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
