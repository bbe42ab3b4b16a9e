// Additions to the ADV persistence interface of adv.h: where an
// installation keeps its loader and ADV.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "installer/io/unique_fd.h"

// The loader file, and the older name that is still read and then removed.
constexpr const char *LOADER_FILE_NAME = "mevrodi.sys";
constexpr const char *OLD_LOADER_FILE_NAME = "quintaro.sys";
// The new loader file until it replaces the installed one. A file of this
// name that a cut-off run left behind is removed by the next install.
constexpr const char *TEMPORARY_LOADER_FILE_NAME = "mevrodi.tmp";
// On btrfs the ADV lives in device sectors 126 and 127, just in front of the
// superblock.
constexpr int64_t BTRFS_ADV_OFFSET = 0xFC00;

// directory + "/" + name, without doubling a trailing "/"; an empty directory
// gives a path in the root directory.
std::string loader_file_path(const char *directory, const char *file_name);

// Opens a loader file (flags and mode as for open) without following a
// symbolic link, so that a link planted under a loader's name never makes a
// run read, change or protect another file. Every loader file is opened
// through here. An empty descriptor with errno set on failure.
unique_fd open_loader_file(const std::string &path, int flags, mode_t mode = 0);

// Test seam of write_adv_file: when set, it is called with the loader file's
// path after the file has been verified and its protection lifted, just
// before the file is reopened for writing. It is null in every normal run,
// and nothing in the installer sets it.
extern void (*adv_write_reopen_hook)(const char *path);
