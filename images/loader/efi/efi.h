/* The UEFI side of the loader: what its parts share. */
#ifndef KIT_LOADER_EFI_H
#define KIT_LOADER_EFI_H

#include "images/loader/efi/uefi.h"
#include "images/readers/fs.h"

extern efi_handle efi_image;
extern struct efi_system_table *efi_st;
extern struct efi_boot_services *efi_bs;

/* The GUIDs the parts use. */
extern const struct efi_guid efi_loaded_image_guid, efi_block_io_guid, efi_device_path_guid;

/* A partition the loader may read: its block I/O, device path and number. */
struct efi_part {
    efi_handle handle;
    struct efi_block_io *io;
    struct efi_device_path *path;
    uint32_t number; /* the partition number in its disk's table, 0 unknown */
    uint8_t kind;    /* PART_* */
    struct fs_disk disk;
};
enum { PART_START = 0, PART_XBOOTLDR = 1, PART_OTHER = 2 };

/* Finds the partition the loader was started from and the other
 * partitions of its disk; the number found (0: the start partition is
 * unknown). */
int efi_parts_find(efi_handle device);
extern struct efi_part efi_parts[];
extern int efi_part_count;

/* Reads or writes count 512-byte sectors of partition p, counted from its
 * start. 0 or FS_E_IO. */
int efi_part_read(struct efi_part *p, uint64_t sector, uint32_t count, void *buf);
int efi_part_write(struct efi_part *p, uint64_t sector, uint32_t count, const void *buf);

/* The byte length of a device path, its end node included. */
uint32_t efi_path_size(const struct efi_device_path *p);

/* Pages of memory, or 0. */
void *efi_pages(uint64_t size);
void efi_pages_free(void *at, uint64_t size);

/* The message for a status the firmware returned. */
const char *efi_status_text(efi_status s);

/* The n bytes of UTF-8 at in as UTF-16 at out, which has room for n + 1
 * units (no sequence takes more units than bytes), ending with 0; the
 * number of units before the 0. See utf16.c for bytes that are not UTF-8. */
uint32_t efi_utf16_from_utf8(const char *in, uint32_t n, char16 *out);

/* The partition an entry was read from, for starting programs from it. */
struct efi_part *efi_part_of(const struct fs_volume *v);

#endif
