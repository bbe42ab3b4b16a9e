/*
 * Makes and inspects the data that reader tests work on. pattern gives repeatable bytes and put
 * stores them in a directory tree, while the le and set_le helpers read and patch little-endian
 * fields without checking bounds. memory_disk serves an image to a reader as 512-byte sectors and
 * owns the memory it hands out.
 */
#include "tests/support/reader_fixtures.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

namespace reader_fixtures {

bytes pattern(size_t size, uint32_t seed)
{
    bytes data(size);
    // Adding 1 gives seed 0 a usable state: the shifts and XORs below would turn 0 into 0 for
    // ever.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return data;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

void put(const std::string &root, const std::string &rel, const bytes &data)
{
    std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(write_file(p.string(), data.data(), data.size())) << p;
}

uint32_t le16(const bytes &b, size_t at) { return b[at] | b[at + 1] << 8; }

uint32_t le32(const bytes &b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

uint64_t le64(const bytes &b, size_t at)
{
    return le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

void set_le(bytes &b, size_t at, uint64_t v, int size)
{
    for (int i = 0; i < size; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

bool require_tools(std::initializer_list<const char *> tools)
{
    bool ok = true;
    // require_tool comes first, so the tools after a missing one are still checked.
    for (const char *t : tools)
        ok = require_tool(t) && ok;
    return ok;
}

memory_disk::memory_disk(const bytes &image) : image_(image)
{
    disk_.read = [](void *ctx, uint64_t sector, uint32_t count, void *buf) {
        const bytes &img = static_cast<memory_disk *>(ctx)->image_;
        // Subtracting avoids an overflow in sector + count. A partial last sector is out of range:
        // 1000 bytes hold one readable sector.
        if (sector > img.size() / 512 || count > img.size() / 512 - sector)
            return static_cast<int>(FS_E_IO);
        std::memcpy(buf, img.data() + sector * 512, static_cast<size_t>(count) * 512);
        return 0;
    };
    disk_.alloc = [](void *ctx, uint32_t size) -> void * {
        auto *self = static_cast<memory_disk *>(ctx);
        self->blocks_.emplace_back(new unsigned char[size ? size : 1]);
        return self->blocks_.back().get();
    };
    disk_.ctx = this;
}

} // namespace reader_fixtures
