/* Unified kernel images: one PE file that carries a Linux kernel (.linux),
 * its initrd (.initrd), its command line (.cmdline), the os-release of the
 * system (.osrel) and the kernel's version (.uname), found as
 * /EFI/Linux/NAME.efi on an EFI system or extended boot loader partition.
 *
 * Pure: the file's first bytes and the sections' text come from the
 * caller. Builds freestanding for the loader and hosted for the tools,
 * like entries.c. The file is outside input: every offset and size is
 * checked against the file's size before it is used. */
#ifndef KIT_ENTRIES_UKI_H
#define KIT_ENTRIES_UKI_H

#include <stdint.h>

#include "images/entries/entries.h"

enum { UKI_LINUX, UKI_INITRD, UKI_CMDLINE, UKI_OSREL, UKI_UNAME, UKI_SECTIONS };

enum {
    UKI_HEAD_SIZE = 4096, /* what uki_layout_parse needs of the file's start */
    UKI_OSREL_MAX = 4096, /* the most of .osrel read */
    UKI_UNAME_MAX = ENTRY_FIELD_SIZE - 1,
    UKI_CMDLINE_MAX = ENTRY_OPTIONS_SIZE - 1,
};

/* Why a file is not an image to show. */
enum {
    UKI_OK = 0,
    UKI_E_NOTPE = -1,   /* no MZ header pointing at a PE signature */
    UKI_E_MACHINE = -2, /* not an x86-64 image */
    UKI_E_BAD = -3,     /* a header or section outside the file */
    UKI_E_NOLINUX = -4, /* no .linux section */
    UKI_E_NOOSREL = -5, /* no .osrel section */
    UKI_E_CMDLINE = -6, /* a .cmdline longer than UKI_CMDLINE_MAX */
};

struct uki_section {
    uint64_t offset; /* in the file */
    uint32_t size;   /* 0: the image has no such section */
};

struct uki_layout {
    struct uki_section section[UKI_SECTIONS];
};

/* Finds the sections in an image of file_size bytes whose first head_len
 * bytes are head (UKI_HEAD_SIZE, or the whole file when smaller). A
 * section's size is its virtual size when that is within the bytes it has
 * in the file, else those bytes. UKI_OK or UKI_E_*. */
int uki_layout_parse(const uint8_t *head, uint32_t head_len, uint64_t file_size,
                     struct uki_layout *out);

/* The message for a result of uki_layout_parse. */
const char *uki_error(int code);

/* Makes the menu entry of the image file name (name_len bytes, its id)
 * from its sections' text (each not NUL-terminated; a NUL ends it early):
 *   title    PRETTY_NAME of .osrel, else IMAGE_ID, NAME, ID, the file name;
 *            the version after it in parentheses when there is one
 *   version  .uname, else IMAGE_VERSION, VERSION_ID, BUILD_ID of .osrel
 *   sort-key IMAGE_ID, else ID
 *   options  .cmdline, blanks and line ends at its end dropped, line ends
 *            inside it made blanks
 * and e->uki set. The paths (efi, linux_path) are the caller's. 1 when the
 * entry can be shown, 0 when a value is too long for its field or the id
 * is (e is then not to be used). */
int uki_entry(struct boot_entry *e, const char *name, uint32_t name_len, const char *osrel,
              uint32_t osrel_len, const char *uname, uint32_t uname_len, const char *cmdline,
              uint32_t cmdline_len);

/* The value of KEY in os-release text (len bytes): unquoted ('...' or
 * "..." with \-escapes in the latter), at most size-1 bytes into out with
 * a NUL. The value's length, or -1 when the key is absent or the value
 * does not fit. */
int32_t uki_osrel_value(const char *text, uint32_t len, const char *key, char *out, uint32_t size);

#endif
