// Shared fixtures of the ADV store tests: ADV blocks and loader files built
// here, independently of the installer's own ADV code, and small checks of a
// file's protection.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using bytes = std::vector<unsigned char>;
using adv_records = std::vector<std::pair<unsigned, std::string>>;

enum : size_t {
    IMAGE_BYTES = 36864,
    ADV_BYTES = 1024,
    LOADER_FILE_BYTES = IMAGE_BYTES + ADV_BYTES,
};

// One finalised 512-byte copy holding the records in order.
bytes adv_copy(const adv_records &records);
// Both copies of the same list.
bytes adv_bytes(const adv_records &records);
// A 1024-byte block whose copy 1 is damaged (one payload byte flipped after
// finalising) and whose copy 2 holds the records.
bytes adv_bytes_damaged_copy1(const adv_records &records);

// count bytes of a fixed pattern standing in for the loader image.
bytes image_bytes(size_t count = IMAGE_BYTES);
bytes concat(const bytes &a, const bytes &b);

// Writes a file with mode 0444; with immutable also sets the ext immutable
// flag (as an installed, root-owned loader file on ext has).
bool write_loader_file(const std::string &path, const bytes &content, bool immutable);

// Mode bits (& 07777) of path, or -1.
int file_mode(const std::string &path);
// 1 immutable, 0 not, -1 cannot tell.
int file_immutable(const std::string &path);
// Clears the immutable flag so that a test may change or remove the file.
void make_mutable(const std::string &path);

// Stderr of this process, caught in a temporary file while the object lives
// (or until finish()).
class stderr_capture {
public:
    stderr_capture();
    ~stderr_capture();
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;
    std::string finish();

private:
    int saved_ = -1;
    std::string path_;
};
