// Disk images as fuzz inputs. A file-system image is mostly zeros, so an
// input holds only its sectors that are not:
//
//   "KFZ1", total sectors (le32), then runs of
//   first sector (le32), sector count (le16), 0 (le16), count * 512 bytes
//
// Sectors no run covers read as zeros; a later run wins over an earlier
// one; a short run at the end is dropped. pack/unpack turn raw images into
// this form and back; fuzz_disk is such an input as the readers' disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "images/readers/fs.h"
}

namespace fuzz_image {

enum : uint32_t { SECTOR = 512, MAX_SECTORS = 1u << 24 /* 8 GiB */ };

using sector = std::vector<uint8_t>;

// An image as its stored sectors, by number.
struct sparse {
    uint32_t total = 0;
    std::map<uint32_t, sector> sectors;
};

// Parses an input; false when it is not one (no magic, a size of 0).
bool decode(const uint8_t *data, size_t size, sparse *out);
// The input form, with runs of neighbouring sectors joined.
std::vector<uint8_t> encode(const sparse &image);
// The sectors of a raw image that are not all zeros.
sparse from_raw(const std::vector<uint8_t> &raw);

// Copies len bytes from byte offset at of the image into out (zeros where
// nothing is stored) and back, storing only what is not zero.
void read_bytes(const sparse &image, uint64_t at, uint32_t len, uint8_t *out);
void write_bytes(sparse *image, uint64_t at, uint32_t len, const uint8_t *in);

// Puts checksums and fix-ups right after a change: the crc32c of btrfs
// superblocks and tree blocks, the update sequence of NTFS FILE and INDX
// records (a changed sector end becomes the saved value).
void fix_up(sparse *image);

// A decoded input as the readers' disk: reads past the total fail, memory
// comes from the heap and lives as long as the disk.
class fuzz_disk {
public:
    explicit fuzz_disk(const sparse &image);
    fs_disk *disk() { return &disk_; }
    uint64_t sectors_read() const { return sectors_read_; }

private:
    static int read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf);
    static void *alloc_cb(void *ctx, uint32_t size);

    const sparse &image_;
    fs_disk disk_{};
    uint64_t sectors_read_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

} // namespace fuzz_image
