// Loader placement and patching: install location, geometry, the loader
// file's sector map and the patching of the loader image and boot sector.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The loader file's size (LOADER_FILE_SECTORS: the image and two ADV
// sectors), the extent table's slots (SECTOR_EXTENT_SIZE bytes, at most
// MAX_EXTENT_SECTORS sectors each), the patch area's signature and fields
// (PA_*) and the patch extension's (PX_*): the images' fixed layout, kept in
// one place for the images and the installer.
#include "images/layout.h"

// Where a loader image keeps what the installer patches: image offsets,
// except the last three, which are boot-sector offsets.
struct patch_layout {
    size_t area;        // the patch area
    size_t adv_sectors; // two 64-bit ADV sector numbers
    size_t directory;
    size_t directory_size;
    size_t subvolume;
    size_t subvolume_size;
    size_t extents; // the extent table
    size_t extent_slots;
    size_t boot_lba_low;  // boot sector: the loader's first sector, low 32 bits
    size_t boot_lba_high; // and high 32 bits
    size_t raid_patch;    // boot sector: CD 16, or CD 18 in RAID mode
};

// Finds the patch area of image (the first 4-byte aligned word equal to the
// signature) and its extension, and checks that every target lies inside
// the image or inside a boot sector of boot_len bytes. 0, or -1 with a
// message line in *problem.
int find_patch_layout(const unsigned char *image, size_t image_len, size_t boot_len,
                      patch_layout *out, const char **problem);

// The btrfs loader image: its place in device sectors 1 to 72, where it
// stays between runs, and a second slot in the first MiB that btrfs leaves
// to the boot loader, clear of the superblock (64 to 68 KiB), that holds
// the new loader while the first place is rewritten.
constexpr uint64_t BTRFS_LOADER_SECTOR = 1;
constexpr uint64_t BTRFS_SECOND_SLOT_SECTOR = 256; // 128 KiB
// The 74 sectors of a btrfs loader whose image starts at first: the image's
// 72, then the ADV's 126 and 127 (one ADV serves both slots).
void btrfs_loader_sectors(uint64_t first, uint64_t *sectors);

// Heads, sectors per track and partition start of a device. Same fields as
// the kernel's HDIO_GETGEO record.
struct device_geometry {
    uint8_t heads;
    uint8_t sectors;
    uint16_t cylinders;
    uint64_t start; // first sector of the partition on its disk
};

// Works out the install directory's path below its file system's root, the
// device's size, geometry and partition start (into the boot-sector
// parameter fields), maps the loader file's sectors (or takes the fixed
// btrfs list when loader_fd is -1 on btrfs) and patches the loader image and
// boot sector. Returns the number of leading bytes of loader_image to write
// back. Ends the run on its errors: status 255 for an unresolvable
// directory, 1 for a failed sector map or a patch that does not fit.
int prepare_and_patch_loader(int loader_fd, const char *directory, int device_fd);

// Fills geometry for the device of the given size in bytes. Returns 1 when it
// fell back to 64 heads / 32 sectors and printed the warning, else 0.
int get_device_geometry(int device_fd, uint64_t size, device_geometry *geometry);

// The partition start that get_device_geometry finds for the device: the
// kernel geometry's, then the loop offset and the sysfs start. Prints
// nothing.
uint64_t device_partition_start(int device_fd);

// The directory's path below the root of its file system, found by walking
// up resolved_path (absolute, canonical) until the device number changes.
// Returns a pointer into resolved_path, or the literal "/".
const char *install_subdirectory(const char *resolved_path, dev_t device);

// Device sectors of the first count 512-byte sectors of the open file, in
// file order: FIEMAP first, FIGETBSZ + FIBMAP when that fails. Returns 0, or
// -1 with errno set. A sector that the file system places nowhere (a hole or
// an unwritten block) makes the whole map fail (ENODATA).
int map_file_sectors(int fd, uint64_t *sectors, int count);
// The FIEMAP method alone; holes stay 0. Returns 0 or -1, prints nothing.
int fiemap_file_sectors(int fd, uint64_t *sectors, int count);

// Patches the loader image's patch area, extent table, ADV pointers,
// directory, subvolume and checksum, and the boot sector's loader pointer
// and RAID patch. Returns the number of leading image bytes to write back
// (36864), or -1 (nothing changed) when count is below 74. Ends the run
// (status 1) when the patch does not fit the image.
int patch_loader_image(const uint64_t *sectors, int count, int stupid, int raid_mode,
                       const char *subdirectory, const char *subvolume);

// The device sectors that a patched loader image (image_len bytes, the loader
// file's first LOADER_FILE_SECTORS - 2 sectors) records for the loader
// file's sectors 1 to LOADER_FILE_SECTORS - 1: its extent table, then the two
// ADV sectors. sectors (LOADER_FILE_SECTORS entries) gets them in file order,
// sectors[0] 0 (only the boot sector records it), and the image's layout
// into *layout. 0; -1 when the image has no patch area; 1 when its extent
// table does not name exactly those sectors.
int recorded_loader_sectors(const unsigned char *image, size_t image_len, uint64_t *sectors,
                            patch_layout *layout);

// Writes the extents of consecutive device sectors of sectors[0..count) into
// table (slots slots of SECTOR_EXTENT_SIZE bytes, zeroed first), at most
// MAX_EXTENT_SECTORS per extent. Returns the number of extents, or -1 when
// they do not fit the slots (the table is then incomplete).
int build_sector_extents(const uint64_t *sectors, int count, unsigned char *table, int slots);
