// The boot-time images embedded into quintaro. Both are patched in place
// before they are written.
#pragma once

#include <cstddef>

extern unsigned char boot_sector_template[];
extern const size_t boot_sector_len; // 512
extern unsigned char loader_image[];
extern const size_t loader_image_len; // 36864
