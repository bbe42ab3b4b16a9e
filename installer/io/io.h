// Positioned, all-or-nothing device and file I/O, and the loader file's
// protective attributes.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads exactly count bytes at offset; ends the process (status 1) otherwise.
uint64_t read_full(int fd, void *buf, uint64_t count, int64_t offset);
// Writes exactly count bytes at offset; ends the process (status 1) otherwise.
uint64_t write_full(int fd, const void *buf, uint64_t count, int64_t offset);
// Writes all size bytes at fd's position, again after an interruption.
// 0, or -1 with errno set (EIO when the file takes no more).
int write_all(int fd, const void *data, size_t size);
// Writes text to standard error (no line end added) and exits with status 1.
[[noreturn]] void bail_out(const char *text);

// Makes an open loader file writable again / read-only and protected,
// according to fs_kind.
void clear_loader_attributes(int fd);
void set_loader_attributes(int fd);
