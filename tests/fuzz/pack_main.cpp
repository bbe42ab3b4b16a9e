// fuzz-pack RAW OUT: a raw disk image as a fuzz input (fuzz_image.h), with
// checksums and fix-ups put right; fuzz-pack -u INPUT RAW turns an input
// back into a raw image (to look at a failing input with the mkfs tools).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/fuzz_image.h"

namespace {

bool load(const char *path, std::vector<uint8_t> *out)
{
    std::ifstream in(path, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad() && in.is_open();
}

bool save(const char *path, const std::vector<uint8_t> &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return bool(out.flush());
}

int fail(const char *what, const char *path)
{
    std::fprintf(stderr, "fuzz-pack: %s %s\n", what, path);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const bool unpack = argc == 4 && !std::strcmp(argv[1], "-u");
    if (argc != 3 && !unpack) {
        std::fprintf(stderr, "usage: fuzz-pack RAW OUT | fuzz-pack -u INPUT RAW\n");
        return 2;
    }
    const char *from = argv[argc - 2], *to = argv[argc - 1];
    std::vector<uint8_t> data;
    if (!load(from, &data))
        return fail("cannot read", from);
    fuzz_image::sparse image;
    if (unpack) {
        if (!fuzz_image::decode(data.data(), data.size(), &image))
            return fail("not a packed image:", from);
        std::vector<uint8_t> raw(size_t(image.total) * fuzz_image::SECTOR);
        for (size_t at = 0; at < raw.size(); at += fuzz_image::SECTOR)
            fuzz_image::read_bytes(image, at, fuzz_image::SECTOR, raw.data() + at);
        return save(to, raw) ? 0 : fail("cannot write", to);
    }
    if (data.size() > size_t(fuzz_image::MAX_SECTORS) * fuzz_image::SECTOR)
        return fail("image too large:", from);
    image = fuzz_image::from_raw(data);
    fuzz_image::fix_up(&image);
    return save(to, fuzz_image::encode(image)) ? 0 : fail("cannot write", to);
}
