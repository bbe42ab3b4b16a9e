// Additions to the ADV persistence interface of adv.h: where an
// installation keeps its loader and ADV.
#pragma once

#include <cstdint>
#include <string>

// The loader file, and the older name that is still read and then removed.
constexpr const char *LOADER_FILE_NAME = "mevrodi.sys";
constexpr const char *OLD_LOADER_FILE_NAME = "quintaro.sys";
// On btrfs the ADV lives in device sectors 126 and 127, just in front of the
// superblock.
constexpr int64_t BTRFS_ADV_OFFSET = 0xFC00;

// directory + "/" + name, without doubling a trailing "/"; an empty directory
// gives a path in the root directory.
std::string loader_file_path(const char *directory, const char *file_name);

// Test seam of write_adv_file: when set, it is called with the loader file's
// path after the file has been verified and its protection lifted, just
// before the file is reopened for writing. It is null in every normal run,
// and nothing in the installer sets it.
extern void (*adv_write_reopen_hook)(const char *path);
