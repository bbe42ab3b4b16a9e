/* Reading the text of an entry file or of loader.conf from a file system:
 * the one rule the loader and quintaro-status share. Builds freestanding
 * for the loader and hosted for the tools, like the readers it uses. */
#ifndef KIT_ENTRY_FILE_H
#define KIT_ENTRY_FILE_H

#include <stdint.h>

#include "images/entries/entries.h"
#include "images/readers/fs.h"

enum {
    ENTRY_TEXT_MAX = 16384, /* the largest file read, in bytes */
    ENTRY_E_TOOBIG = -100,  /* the file is larger than ENTRY_TEXT_MAX */
};

/* Reads the regular file at path into buf (ENTRY_TEXT_MAX bytes) and sets
 * *text and *len to its text, after a leading UTF-8 byte-order mark if
 * there is one. 0, an FS_E_* code, or ENTRY_E_TOOBIG. */
int entry_file_read(struct fs_volume *v, const char *path, char *buf, const char **text,
                    uint32_t *len);

/* The message for a result of entry_file_read. */
const char *entry_file_error(int code);

/* Opening the files a boot entry names (its kernel and initrds).
 *
 * Paths in an entry are from the root of the file system that holds the
 * entries, as kernel-install writes them (linux /boot/MACHINE-ID/VERSION/linux
 * when /boot is a directory of the root file system). Entries below /boot
 * whose paths were written relative to /boot (linux /vmlinuz-6.1.0-18-amd64)
 * keep working: when the path from the root names nothing, the same path
 * below /boot is tried. */

/* An entry path with "/boot" and a leading '/' put in front. */
enum { ENTRY_FULL_PATH_SIZE = ENTRY_PATH_SIZE + 8 };

/* Opens path, a linux or initrd value of an entry found below root (the
 * entries root: "" or "/boot"), as a regular file into *out. path is taken
 * from the file system's root ('/' put in front when it has none); when
 * that gives FS_E_NOENT or FS_E_NOTDIR and root is "/boot", root followed
 * by path is tried. full (ENTRY_FULL_PATH_SIZE bytes) receives the path
 * opened; after a failure, the path from the root, unless the path below
 * /boot exists and could not be opened (then that one), cut short when too
 * long. Returns 0, or an FS_E_* code: FS_E_ISDIR for something that is not
 * a regular file, FS_E_NAMETOOLONG when path does not fit. */
int entry_file_open(struct fs_volume *v, const char *root, const char *path, char *full,
                    struct fs_file *out);

#endif
