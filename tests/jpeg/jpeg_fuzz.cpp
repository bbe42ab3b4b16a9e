// libFuzzer target: any input through the reader, from memory.
#include <cstddef>
#include <cstdint>

#include "host/host.h"
#include "video/readers/jpeg/jpeg.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Keeps decoding time and memory per input small.
    plor_host_set_bitmap_limit(3 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    plor_host_set_memory_file(data, size);
    plor_host_clear_error();
    plor_video_bitmap *bitmap = nullptr;
    plor_err_t status = jpeg_load_bitmap(&bitmap, "(memory)/input.jpg");
    if (status != 0 && bitmap)
        __builtin_trap();  // a failed load must leave the slot empty
    if (bitmap) {
        // Touch every pixel so that a short bitmap shows up.
        volatile uint8_t sum = 0;
        const uint8_t *p = static_cast<const uint8_t *>(bitmap->data);
        for (size_t i = 0; i < size_t(bitmap->width) * bitmap->height * 3; i++)
            sum = uint8_t(sum + p[i]);
        plor_video_bitmap_destroy(bitmap);
    }
    plor_host_stats s = plor_host_get_stats();
    if (s.bitmaps_live != 0 || s.allocations != s.frees)
        __builtin_trap();  // leaked
    return 0;
}
