// pack_loader IMAGE CODE: packs the loader's C code and data (CODE, the
// raw .run section) into the free areas of the linked loader IMAGE that
// its pack table names, in the format of images/loader/bios/unpack.h, and
// fills in the table's unpacked size. IMAGE is rewritten in place. The
// packed stream is unpacked again here, by the loader's own unpacker built
// for this host and split as in the image, and compared before anything
// is written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "images/tools/pack_stream.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t image_base = 0x8000;
constexpr size_t pieces = 3;

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool read_file(const std::string &path, bytes &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: pack_loader IMAGE CODE\n");
        return 2;
    }
    bytes image, code;
    if (!read_file(argv[1], image) || !read_file(argv[2], code)) {
        fprintf(stderr, "pack_loader: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    static const char marker[] = "KITPACK1";
    size_t at = std::string::npos;
    for (size_t i = 0; i + 8 + 12 + pieces * 8 <= image.size(); ++i)
        if (memcmp(&image[i], marker, 8) == 0) {
            if (at != std::string::npos) {
                fprintf(stderr, "pack_loader: two pack tables in %s\n", argv[1]);
                return 1;
            }
            at = i;
        }
    if (at == std::string::npos) {
        fprintf(stderr, "pack_loader: no pack table in %s\n", argv[1]);
        return 1;
    }
    uint8_t *table = &image[at];
    uint32_t run_limit = le32(table + 12);
    if (code.size() > run_limit) {
        fprintf(stderr, "pack_loader: %zu bytes of code and data, more than the %u-byte run area\n",
                code.size(), run_limit);
        return 1;
    }
    bytes packed = pack_stream(code), check;
    std::vector<size_t> piece_sizes;
    size_t room = 0, done = 0;
    for (size_t k = 0; k < pieces; ++k) {
        piece_sizes.push_back(le32(table + 24 + 8 * k));
        room += piece_sizes.back();
    }
    if (packed.empty() ||
        !unpack_check(packed, static_cast<uint32_t>(code.size()), check, piece_sizes) ||
        check != code) {
        fprintf(stderr, "pack_loader: the packed code does not unpack to itself\n");
        return 1;
    }
    if (packed.size() > room) {
        fprintf(stderr,
                "pack_loader: the loader's code packs to %zu bytes, more than the %zu free in the "
                "image\n",
                packed.size(), room);
        return 1;
    }
    for (size_t k = 0; k < pieces; ++k) {
        uint32_t start = le32(table + 20 + 8 * k), size = le32(table + 24 + 8 * k);
        if (start < image_base || start - image_base + size > image.size()) {
            fprintf(stderr, "pack_loader: piece %zu lies outside the image\n", k);
            return 1;
        }
        uint8_t *dst = &image[start - image_base];
        size_t n = std::min<size_t>(size, packed.size() - done);
        memcpy(dst, packed.data() + done, n);
        memset(dst + n, 0, size - n);
        done += n;
    }
    put_le32(table + 16, static_cast<uint32_t>(code.size()));
    if (!write_file(argv[1], image)) {
        fprintf(stderr, "pack_loader: cannot write %s\n", argv[1]);
        return 1;
    }
    printf("loader: %zu bytes of code and data packed into %zu of %zu free bytes\n", code.size(),
           packed.size(), room);
    return 0;
}
