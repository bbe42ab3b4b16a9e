// Helpers for the patch tests: saving and restoring the process-wide images,
// little-endian reads, device reads that bypass the page cache, and the
// block map of a file as debugfs reads it from the disk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

// Keeps copies of loader_image and boot_sector_template and puts them back
// when it goes out of scope.
class image_guard {
public:
    image_guard();
    ~image_guard();
    image_guard(const image_guard &) = delete;
    image_guard &operator=(const image_guard &) = delete;
    const std::vector<unsigned char> &loader() const { return loader_; }
    const std::vector<unsigned char> &boot() const { return boot_; }

private:
    std::vector<unsigned char> loader_;
    std::vector<unsigned char> boot_;
};

uint16_t le16_at(const unsigned char *p);
uint32_t le32_at(const unsigned char *p);
uint64_t le64_at(const unsigned char *p);
void set_le16(unsigned char *p, uint16_t v);
void set_le32(unsigned char *p, uint32_t v);
void set_le64(unsigned char *p, uint64_t v);

// Reads the given 512-byte sectors of a device, in order, with O_DIRECT.
// Returns false (after a test failure) when a read fails.
bool read_device_sectors(const std::string &device, const std::vector<uint64_t> &sectors,
                         std::vector<unsigned char> *out);

// Device sectors of a file's first count sectors as debugfs reads the inode
// from the (unmounted) ext file system; empty on failure.
std::vector<uint64_t> debugfs_file_sectors(const std::string &device, const std::string &path,
                                           unsigned block_size, size_t count);

// Random bytes from a fixed seed.
std::vector<unsigned char> pattern_bytes(size_t size, unsigned seed);
