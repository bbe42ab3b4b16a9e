#include "tests/patch/patch_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "images/images.h"
#include "tests/support/scratch.h"

image_guard::image_guard()
    : loader_(loader_image, loader_image + loader_image_len),
      boot_(boot_sector_template, boot_sector_template + boot_sector_len)
{}

image_guard::~image_guard()
{
    memcpy(loader_image, loader_.data(), loader_.size());
    memcpy(boot_sector_template, boot_.data(), boot_.size());
}

uint16_t le16_at(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32_at(const unsigned char *p)
{
    return static_cast<uint32_t>(le16_at(p)) | static_cast<uint32_t>(le16_at(p + 2)) << 16;
}
uint64_t le64_at(const unsigned char *p)
{
    return static_cast<uint64_t>(le32_at(p)) | static_cast<uint64_t>(le32_at(p + 4)) << 32;
}
void set_le16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void set_le32(unsigned char *p, uint32_t v)
{
    set_le16(p, static_cast<uint16_t>(v));
    set_le16(p + 2, static_cast<uint16_t>(v >> 16));
}
void set_le64(unsigned char *p, uint64_t v)
{
    set_le32(p, static_cast<uint32_t>(v));
    set_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

bool read_device_sectors(const std::string &device, const std::vector<uint64_t> &sectors,
                         std::vector<unsigned char> *out)
{
    out->clear();
    int fd = open(device.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << device << " with O_DIRECT: " << strerror(errno);
        return false;
    }
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, 4096) != 0) {
        close(fd);
        ADD_FAILURE() << "out of memory";
        return false;
    }
    bool ok = true;
    for (uint64_t s : sectors) {
        ssize_t n = pread(fd, buf, 512, static_cast<off_t>(s * 512));
        if (n != 512) {
            ADD_FAILURE() << "O_DIRECT read of sector " << s << " from " << device << " failed";
            ok = false;
            break;
        }
        auto *b = static_cast<unsigned char *>(buf);
        out->insert(out->end(), b, b + 512);
    }
    free(buf);
    close(fd);
    return ok;
}

namespace {

// "12" or "12-15" at *p; advances *p past it.
bool parse_range(const char **p, uint64_t *first, uint64_t *last)
{
    char *end;
    if (!isdigit(static_cast<unsigned char>(**p)))
        return false;
    *first = strtoull(*p, &end, 10);
    *last = *first;
    if (*end == '-' && isdigit(static_cast<unsigned char>(end[1])))
        *last = strtoull(end + 1, &end, 10);
    *p = end;
    return true;
}

} // namespace

std::vector<uint64_t> debugfs_file_sectors(const std::string &device, const std::string &path,
                                           unsigned block_size, size_t count)
{
    std::string out;
    if (run_command("debugfs -R " + shell_quote("stat " + path) + " " + shell_quote(device),
                    &out) != 0) {
        ADD_FAILURE() << "debugfs failed: " << out;
        return {};
    }
    // "(0-11):594-605, (IND):1106, (12-15):606-609" or "(0-9):34816-34825";
    // only the data entries (numeric logical ranges) count.
    size_t at = out.find("BLOCKS:");
    if (at == std::string::npos)
        at = out.find("EXTENTS:");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no block map in debugfs output: " << out;
        return {};
    }
    unsigned per_block = block_size / 512;
    std::vector<uint64_t> sectors(count, 0);
    const char *p = out.c_str() + at;
    while ((p = strchr(p, '(')) != nullptr) {
        ++p;
        uint64_t first, last, physical;
        if (!parse_range(&p, &first, &last) || *p != ')' || p[1] != ':')
            continue; // (IND), (ETB0) and the like: not file data
        p += 2;
        uint64_t physical_last;
        if (!parse_range(&p, &physical, &physical_last))
            continue;
        for (uint64_t b = first; b <= last; ++b) {
            for (unsigned k = 0; k < per_block; ++k) {
                uint64_t i = b * per_block + k;
                if (i < count)
                    sectors[i] = (physical + (b - first)) * per_block + k;
            }
        }
    }
    return sectors;
}

std::vector<unsigned char> pattern_bytes(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> data(size);
    for (auto &c : data)
        c = static_cast<unsigned char>(gen());
    return data;
}
