// What the boot-time reader tests share: file contents, little-endian
// fields of raw images, and an image held in memory as the readers' disk.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/image_disk.h"

namespace reader_fixtures {

using bytes = std::vector<unsigned char>;

// size bytes of a repeatable pseudo-random pattern.
bytes pattern(size_t size, uint32_t seed);
bytes text(const std::string &s);
// Writes root/rel, making its directories; fails the test when it cannot.
void put(const std::string &root, const std::string &rel, const bytes &data);

uint32_t le16(const bytes &b, size_t at);
uint32_t le32(const bytes &b, size_t at);
uint64_t le64(const bytes &b, size_t at);
void set_le(bytes &b, size_t at, uint64_t v, int size);

// Fails the test (never skips) for each missing tool.
bool require_tools(std::initializer_list<const char *> tools);

// An image in memory as the readers' disk; reads outside it fail.
class memory_disk {
public:
    explicit memory_disk(const bytes &image);
    fs_disk *disk() { return &disk_; }

private:
    const bytes &image_;
    fs_disk disk_{};
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

} // namespace reader_fixtures
