// The boot-time file-system readers on the host: an image file stands in
// for the BIOS disk, and the heap for the loader's memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "images/readers/fs.h"
}

class image_disk {
public:
    // Opens path read-only; byte_offset is where the file system starts.
    explicit image_disk(const std::string &path, uint64_t byte_offset = 0);
    ~image_disk();
    image_disk(const image_disk &) = delete;
    image_disk &operator=(const image_disk &) = delete;

    bool ok() const { return fd_ >= 0; }
    fs_disk *disk() { return &disk_; }
    // Sector reads so far and the sectors they covered (to check that
    // readers read in long runs).
    uint64_t read_calls() const { return calls_; }
    uint64_t sectors_read() const { return sectors_; }
    // Bytes handed out by alloc.
    uint64_t allocated() const { return allocated_; }

private:
    static int read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf);
    static void *alloc_cb(void *ctx, uint32_t size);

    int fd_ = -1;
    uint64_t offset_ = 0;
    uint64_t calls_ = 0, sectors_ = 0, allocated_ = 0;
    fs_disk disk_{};
    std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// Reads the whole file at path through the readers' path walk into *data:
// FS_OK, the reader's error, or FS_E_IO when the file came out short.
int read_path(fs_volume *v, const std::string &path, std::vector<unsigned char> *data);

// An image file mounted by one reader; status is the mount's result.
struct mounted {
    mounted(const std::string &path, fs_mount_fn mount) : disk(path)
    {
        status = disk.ok() ? mount(&vol, disk.disk()) : FS_E_IO;
    }
    image_disk disk;
    fs_volume vol{};
    int status;
};
