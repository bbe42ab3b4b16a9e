// The install, update and ADV-only drivers and the boot-sector write.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

int install_or_update(const char *directory, int install_mode);
int write_loader_file(const char *directory, int device_fd, struct stat *file_status);
// On btrfs the new loader goes into the second slot first (the boot sector
// is then pointed at it); finish_btrfs_loader, after that boot-sector
// write, rewrites the image at sector 1 and points the boot sector back.
int write_loader_btrfs(const char *directory, int device_fd, struct stat *file_status);
int finish_btrfs_loader(int device_fd, const char *device_name);
// An update cut off while the image at sector 1 was rewritten left the
// boot sector naming the second slot: its whole loader is put back at
// sector 1 and the boot sector pointed at it, with a line on standard
// error. Nothing is done when the boot sector names sector 1, or when the
// second slot holds no whole loader (an install writes both anew). 0.
int recover_btrfs_second_slot(const char *directory, int device_fd);

int check_and_write_boot_sector(int device_fd, const char *device_name);
int has_previous_boot_sector(int device_fd);
// Makes a FAT boot sector's hidden sectors (in sector, the boot sector to
// be written) the device's partition start where the device is a partition
// that starts elsewhere, with a line on standard error; FAT32's backup boot
// sector is written with the same field.
void fix_fat_hidden_sectors(int device_fd, const char *device_name, unsigned char *sector);

int modify_adv_only(const char *directory);
// Under UEFI, when the firmware is known to start another installation than
// the one in directory (whose ADV its loader then does not read): a message
// naming it and 1; else 0.
int refuse_not_started(const char *directory);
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

// The shared lock that readers take beside the runs that write, so that
// they never see an installation that is being replaced: waits at most
// wait_seconds (saying once after a second what it waits for, and when it
// gives up). 1 when taken, 0 after the wait ran out, -1 when the device
// cannot be locked (the caller goes on either way).
int lock_device_shared(int device_fd, const char *directory, const char *device_name,
                       int wait_seconds);

// A run that was cut off between its boot-sector write and its rename left
// the loader that boots under the temporary name: it is renamed into place
// (the older loader file removed) with a line on standard error. Any other
// temporary file is removed. On btrfs, recover_btrfs_second_slot. Called
// under the device lock by every run that writes. 0, or 1 after a report.
int recover_interrupted_install(const char *directory, int device_fd);

// The loader pointer of the device's boot sector: 0, or -1 when the sector
// is not the kit's.
int kit_boot_sector_pointer(int device_fd, uint64_t *pointer);

// 1 when the device's boot sector is the kit's and names the first sector
// of the open loader file, 0 when it is the kit's and names another sector,
// -1 when that cannot be told (not the kit's boot sector, the file unmapped).
int boot_sector_names_file(int device_fd, int file_fd);

// Renames the loader file from over to (whose protection is lifted first),
// protects it through from_fd and puts its new directory entry on the disk
// before the replaced file is let go. 0; -1 after a report when the rename
// failed (the file at to is then protected again and unchanged); -2 after a
// report when the file was renamed but could not be synced.
int move_loader_into_place(const std::string &from, int from_fd, const std::string &to);

// Puts the directory's entries (a rename, a removal) on the disk: fsync of
// the directory, or a sync of its file system alone where a directory
// cannot be synced by itself. 0, or -1 after a report.
int sync_directory(const char *directory);
