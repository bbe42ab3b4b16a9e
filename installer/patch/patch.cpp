// Placeholder until patching is built.
#include "installer/patch/patch.h"

// Each stub fails at once with -1, leaving errno, the output arrays and the images untouched.
int prepare_and_patch_loader(int, const char *, int) { return -1; }
int map_file_sectors(int, uint64_t *, int) { return -1; }
int fiemap_file_sectors(int, uint64_t *, int) { return -1; }
int patch_loader_image(const uint64_t *, int, int, int, const char *, const char *) { return -1; }
