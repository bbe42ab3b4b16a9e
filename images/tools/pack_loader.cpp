// pack_loader IMAGE CODE: packs the loader's C code and data (CODE, the
// raw .run section) into the free areas of the linked loader IMAGE that
// its pack table names, in the format images/loader/bios/unpack.c reads, and
// fills in the table's unpacked size. IMAGE is rewritten in place. The
// packed stream is unpacked again here and compared before anything is
// written.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t image_base = 0x8000;
constexpr size_t pieces = 3;
constexpr size_t min_match = 4;
constexpr size_t max_distance = 65535;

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
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(out);
}

void put_length(bytes &out, size_t n)
{
    for (; n >= 255; n -= 255)
        out.push_back(255);
    out.push_back(static_cast<uint8_t>(n));
}

// The longest earlier match for position i, through hash chains of 4-byte
// prefixes.
struct matcher {
    const bytes &in;
    std::vector<int32_t> head = std::vector<int32_t>(1 << 16, -1);
    std::vector<int32_t> prev;
    explicit matcher(const bytes &data) : in(data), prev(data.size(), -1) {}

    static uint32_t hash(const uint8_t *p) { return (le32(p) * 2654435761u) >> 16; }

    void insert(size_t i)
    {
        if (i + min_match > in.size())
            return;
        uint32_t h = hash(&in[i]);
        prev[i] = head[h];
        head[h] = static_cast<int32_t>(i);
    }

    size_t longest(size_t i, size_t &distance) const
    {
        size_t best = 0;
        if (i + min_match > in.size())
            return 0;
        int tries = 4096;
        for (int32_t j = head[hash(&in[i])]; j >= 0 && tries--; j = prev[static_cast<size_t>(j)]) {
            size_t d = i - static_cast<size_t>(j);
            if (d > max_distance)
                break;
            size_t n = 0;
            while (i + n < in.size() && in[static_cast<size_t>(j) + n] == in[i + n])
                ++n;
            if (n > best) {
                best = n;
                distance = d;
            }
        }
        return best >= min_match ? best : 0;
    }
};

void emit(bytes &out, const bytes &in, size_t lit_start, size_t lit_len, size_t match, size_t distance)
{
    size_t m = match ? match - min_match : 0;
    out.push_back(static_cast<uint8_t>((lit_len < 15 ? lit_len : 15) << 4 | (m < 15 ? m : 15)));
    if (lit_len >= 15)
        put_length(out, lit_len - 15);
    out.insert(out.end(), in.begin() + static_cast<long>(lit_start),
               in.begin() + static_cast<long>(lit_start + lit_len));
    if (!match)
        return;
    out.push_back(static_cast<uint8_t>(distance));
    out.push_back(static_cast<uint8_t>(distance >> 8));
    if (m >= 15)
        put_length(out, m - 15);
}

// Greedy parsing with one step of lazy matching.
bytes pack(const bytes &in)
{
    bytes out;
    matcher mt(in);
    size_t i = 0, lit = 0;
    while (i < in.size()) {
        size_t d = 0, n = mt.longest(i, d);
        if (n) {
            size_t d2 = 0, n2 = mt.longest(i + 1, d2);
            if (n2 > n + 1) {
                mt.insert(i++);
                continue;
            }
            emit(out, in, lit, i - lit, n, d);
            for (size_t k = 0; k < n; ++k)
                mt.insert(i + k);
            i += n;
            lit = i;
        } else {
            mt.insert(i++);
        }
    }
    emit(out, in, lit, i - lit, 0, 0);
    return out;
}

// The unpacker's algorithm, to check the stream before it is written.
bool unpack(const bytes &in, size_t total, bytes &out)
{
    size_t p = 0;
    auto next = [&](int &b) {
        if (p >= in.size())
            return false;
        b = in[p++];
        return true;
    };
    auto length = [&](size_t n, size_t &res) {
        res = n;
        if (n != 15)
            return true;
        int b;
        do {
            if (!next(b))
                return false;
            res += static_cast<size_t>(b);
        } while (b == 255);
        return true;
    };
    out.clear();
    while (out.size() < total) {
        int token, lo, hi;
        size_t lit, match;
        if (!next(token) || !length(static_cast<size_t>(token) >> 4, lit) || lit > total - out.size())
            return false;
        for (; lit; --lit) {
            int b;
            if (!next(b))
                return false;
            out.push_back(static_cast<uint8_t>(b));
        }
        if (out.size() == total)
            break;
        if (!next(lo) || !next(hi) || !length(static_cast<size_t>(token) & 15, match))
            return false;
        size_t distance = static_cast<size_t>(lo) | static_cast<size_t>(hi) << 8;
        match += min_match;
        if (!distance || distance > out.size() || match > total - out.size())
            return false;
        for (; match; --match)
            out.push_back(out[out.size() - distance]);
    }
    return true;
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
    bytes packed = pack(code), check;
    if (!unpack(packed, code.size(), check) || check != code) {
        fprintf(stderr, "pack_loader: the packed code does not unpack to itself\n");
        return 1;
    }
    size_t room = 0, done = 0;
    for (size_t k = 0; k < pieces; ++k)
        room += le32(table + 24 + 8 * k);
    if (packed.size() > room) {
        fprintf(stderr, "pack_loader: the loader's code packs to %zu bytes, more than the %zu free in the image\n",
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
