// libFuzzer target: any input through the reader, from memory and from a
// file through the host's buffered reads; both must give the same result,
// and, wherever the frame is small enough for it, the same as the reference
// reader (the original bit-by-bit decoder) gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "host/host.h"
#include "tests/jpeg/reference_reader.h"
#include "video/readers/jpeg/jpeg.h"

namespace {

// Frames up to this size are decoded by the reference reader as well, which
// decodes every block of the frame whatever the file holds.
constexpr uint64_t reference_bitmap_bytes = 3 << 20;

std::string input_path;

struct result {
    plor_err_t status = 0;
    std::string message;
    std::string pixels;
    unsigned width = 0, height = 0;
    uint64_t bitmap_bytes = 0; // the bitmap made, or 0 for none

    bool operator==(const result &) const = default;
};

result load(plor_err_t (*reader)(plor_video_bitmap **, const char *), const char *name)
{
    plor_host_stats before = plor_host_get_stats();
    plor_host_clear_error();
    plor_video_bitmap *bitmap = nullptr;
    result r;
    r.status = reader(&bitmap, name);
    r.message = plor_host_error_message();
    plor_host_stats after = plor_host_get_stats();
    if (after.bitmaps_created != before.bitmaps_created)
        r.bitmap_bytes = after.last_bitmap_bytes;
    if (r.status != 0 && bitmap)
        __builtin_trap(); // a failed load must leave the slot empty
    if (bitmap) {
        // Copying touches every pixel, so that a short bitmap shows up.
        r.width = bitmap->width;
        r.height = bitmap->height;
        r.pixels.assign(static_cast<const char *>(bitmap->data),
                        size_t(bitmap->width) * bitmap->height * 3);
        plor_video_bitmap_destroy(bitmap);
    }
    plor_host_stats s = plor_host_get_stats();
    if (s.bitmaps_live != 0 || s.allocations != s.frees)
        __builtin_trap(); // leaked
    return r;
}

void remove_input_file() { unlink(input_path.c_str()); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Large enough for frames far bigger than the input could fill: the
    // reader must give up on them early instead of decoding every block.
    plor_host_set_bitmap_limit(uint64_t(1) << 30);
    const char *dir = getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/jpeg-fuzz-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0)
        abort();
    close(fd);
    input_path = templ;
    atexit(remove_input_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    plor_host_set_memory_file(data, size);
    result from_memory = load(jpeg_load_bitmap, "(memory)/input.jpg");

    FILE *f = fopen(input_path.c_str(), "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0)
        abort();
    result from_file = load(jpeg_load_bitmap, input_path.c_str());
    if (!(from_file == from_memory))
        __builtin_trap(); // the host's file reads and memory reads differ

    if (from_memory.bitmap_bytes <= reference_bitmap_bytes) {
        result reference = load(jpeg_reference::load_bitmap, "(memory)/input.jpg");
        if (!(reference == from_memory))
            __builtin_trap(); // not what the reference reader gives
    }
    return 0;
}
