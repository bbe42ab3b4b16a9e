// The reference reader: the jpeg reader's original bit-by-bit decoder,
// kept for the tests to compare the module's reader with.
#pragma once

#include "host/plor.h"

namespace jpeg_reference {

// Decodes like jpeg_load_bitmap, through the same host operations.
plor_err_t load_bitmap(plor_video_bitmap **bitmap, const char *filename);

} // namespace jpeg_reference
