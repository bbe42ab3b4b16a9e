// A stand-in for the UEFI firmware under the loader's disk layer
// (images/loader/efi/disk.c): handles with block I/O and device paths, the
// boot services that layer calls, its pages and heap. Each device reads back
// a fixed pattern of its byte offsets (what was written over it aside), and
// every request is checked as a firmware would rely on it being right: whole
// blocks, within the device, aligned as the media asks, into memory the
// caller owns. The first request that breaks one of these is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include "images/loader/efi/efi.h"
}

namespace efi_standin {

struct device {
    uint32_t block_size = 512;
    uint32_t io_align = 1;
    uint64_t last_block = 2047;
    bool logical_partition = true;
    bool present = true;
    std::vector<uint8_t> path; // the device path's bytes, end node included
    bool xbootldr = false;     // a GPT partition of the extended boot loader type
};

// Forgets every device, buffer and fault; the disk layer's own state is
// reset too.
void reset();
// A new handle for d; its index.
int add(const device &d);
efi_handle handle(int index);
// The bytes a read of the device at byte offset should return.
uint8_t pattern(int index, uint64_t offset);
// Memory the caller owns and may hand to the layer.
void own(const void *at, size_t size);
// The first request the firmware would have gone wrong on ("" when none).
const std::string &fault();
// Requests made so far.
uint64_t requests();

// A device path: a PCI-like hardware node for disk, then (when part is not
// 0) a hard-drive media node for partition part, then the end node.
std::vector<uint8_t> disk_path(uint8_t disk, uint32_t part);

} // namespace efi_standin
