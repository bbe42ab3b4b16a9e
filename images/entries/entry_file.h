/* Reading the text of an entry file or of loader.conf from a file system:
 * the one rule the loader and quintaro-status share. Builds freestanding
 * for the loader and hosted for the tools, like the readers it uses. */
#ifndef KIT_ENTRY_FILE_H
#define KIT_ENTRY_FILE_H

#include <stdint.h>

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

#endif
