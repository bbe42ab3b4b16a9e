// The install, update and ADV-only drivers and the boot-sector write.
#pragma once

#include <sys/stat.h>

int install_or_update(const char *directory, int install_mode);
int write_loader_file(const char *directory, int device_fd, struct stat *file_status);
int write_loader_btrfs(const char *directory, int device_fd, struct stat *file_status);

int check_and_write_boot_sector(int device_fd, const char *device_name);
int has_previous_boot_sector(int device_fd);

int modify_adv_only(const char *directory);
// Whether the loader file lies where its patched image and the boot sector
// on device_fd record it, so that the booting loader sees an ADV written
// into it. 0 when it does, or when the file holds no loader image; 1 after
// a message naming quintaro --install as the cure.
int check_loader_in_place(const char *directory, const char *file_name, int device_fd);

// Takes the exclusive lock on the opened device that serialises the runs
// which write to an installation; it is held until the device is closed.
// A run that has waited a second says once on standard error that it is
// waiting. Where the device cannot be locked, the run goes on silently.
void lock_device(int device_fd, const char *directory, const char *device_name);
