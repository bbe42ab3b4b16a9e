// Loader placement and patching: install location, geometry, the loader
// file's sector map and the patching of the loader image and boot sector.
#pragma once

#include <cstdint>

// Number of 512-byte sectors of the loader file: 72 image sectors + 2 ADV.
enum { LOADER_FILE_SECTORS = 74 };

int prepare_and_patch_loader(int loader_fd, const char *directory, int device_fd);

int map_file_sectors(int fd, uint64_t *sectors, int count);
int fiemap_file_sectors(int fd, uint64_t *sectors, int count);

int patch_loader_image(const uint64_t *sectors, int count, int stupid, int raid_mode,
                       const char *subdirectory, const char *subvolume);
