/* Opening the files a boot entry names (its kernel and initrds).
 *
 * Paths in an entry are from the root of the file system that holds the
 * entries, as kernel-install writes them (linux /boot/MACHINE-ID/VERSION/linux
 * when /boot is a directory of the root file system). Entries below /boot
 * whose paths were written relative to /boot (linux /vmlinuz-6.1.0-18-amd64)
 * keep working: when the path from the root names nothing, the same path
 * below /boot is tried.
 *
 * Shared by every loader and by quintaro-status, built freestanding and
 * hosted like the readers (only <stdint.h>, <stddef.h>, <stdbool.h>). */
#ifndef KIT_ENTRY_FILES_H
#define KIT_ENTRY_FILES_H

#include "images/entries/entries.h"
#include "images/readers/fs.h"

/* An entry path with "/boot" and a leading '/' put in front. */
enum { ENTRY_FULL_PATH_SIZE = ENTRY_PATH_SIZE + 8 };

/* Opens path, a linux or initrd value of an entry found below root (the
 * entries root: "" or "/boot"), as a regular file into *out. path is taken
 * from the file system's root ('/' put in front when it has none); when
 * that gives FS_E_NOENT or FS_E_NOTDIR and root is "/boot", root followed
 * by path is tried. full (ENTRY_FULL_PATH_SIZE bytes) receives the path
 * opened; after a failure, the path from the root, unless the path below
 * /boot exists and could not be opened (then that one), cut short when too
 * long. Returns 0, or an
 * FS_E_* code: FS_E_ISDIR for something that is not a regular file,
 * FS_E_NAMETOOLONG when path does not fit. */
int entry_file_open(struct fs_volume *v, const char *root, const char *path, char *full,
                    struct fs_file *out);

#endif
