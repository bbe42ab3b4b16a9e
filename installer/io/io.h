// Positioned, all-or-nothing device and file I/O, and the loader file's
// protective attributes.
#pragma once

#include <cstdint>

// Reads exactly count bytes at offset; ends the process (status 1) otherwise.
uint64_t read_full(int fd, void *buf, uint64_t count, int64_t offset);
// Writes exactly count bytes at offset; ends the process (status 1) otherwise.
uint64_t write_full(int fd, const void *buf, uint64_t count, int64_t offset);
// Writes text to standard error (no line end added) and exits with status 1.
[[noreturn]] void bail_out(const char *text);

// Makes an open loader file writable again / read-only and protected,
// according to fs_kind.
void clear_loader_attributes(int fd);
void set_loader_attributes(int fd);
