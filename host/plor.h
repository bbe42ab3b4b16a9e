/* The PLOR host interface that loadable modules compile against.
 *
 * A module is a relocatable object. When the host loads it, every undefined
 * symbol of the module is bound by name to one of the host operations
 * declared here; a module may use nothing else. The host then calls the
 * module's plor_mod_init, and plor_mod_fini before it unloads the module.
 *
 * This header is freestanding: it needs only the compiler's own headers. */
#ifndef PLOR_PLOR_H
#define PLOR_PLOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Errors ------------------------------------------------------------ */

typedef int plor_err_t;

enum {
    PLOR_ERR_NONE = 0,
    PLOR_ERR_OUT_OF_MEMORY = 1,  /* an allocation failed or exceeds a limit */
    PLOR_ERR_FILE_NOT_FOUND = 2, /* a file cannot be opened */
    PLOR_ERR_IO = 3,             /* reading or writing a file failed */
    PLOR_ERR_BAD_FILE_TYPE = 4,  /* the file's contents are not acceptable */
    PLOR_ERR_BAD_ARGUMENT = 5,   /* an operation was called with bad values */
    PLOR_ERR_BAD_MODULE = 6,     /* a module cannot be loaded */
    PLOR_ERR_UNKNOWN_FORMAT = 7  /* no reader handles the file's name */
};

/* The pending error code: 0 while no error is pending. Readers' handlers are
 * always called with it at 0. */
extern plor_err_t plor_errno;

/* Raises an error: sets plor_errno to code and keeps the message, unless an
 * error is already pending, in which case the first message is kept (the
 * code still becomes the new one). Returns code. The message is a printf
 * format. */
plor_err_t plor_error(plor_err_t code, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* ---- Memory ------------------------------------------------------------ */

void *plor_malloc(size_t size); /* null with plor_errno set on failure */
void *plor_zalloc(size_t size); /* zero-filled; null with plor_errno set */
void plor_free(void *block);    /* accepts null */
void *plor_memset(void *block, int value, size_t size);

/* ---- Debug output ------------------------------------------------------ */

/* Prints the formatted line, prefixed with "file:line: ", when the debug
 * class is switched on (see the host's debug setting). */
void plor_real_dprintf(const char *file, int line, const char *debug_class, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* ---- Buffered files ---------------------------------------------------- */

typedef int64_t plor_ssize_t;
typedef uint64_t plor_off_t;

struct plor_file_private;

struct plor_file {
    /* The read position, a byte offset from the start of the file; modules
     * read it directly. Reads move it on by the full count asked for, also
     * where the end of the file makes them short, so that reading past the
     * end always moves forward. */
    plor_off_t offset;
    plor_off_t size;                        /* the file's size in bytes */
    struct plor_file_private *private_data; /* the host's */
};
typedef struct plor_file *plor_file_t;

/* Opens a file for buffered reading; flags must be 0. Null with plor_errno
 * set on failure. */
plor_file_t plor_buffile_open(const char *name, int flags);
/* Reads up to len bytes at the read position; returns the count read (short
 * at the end of the file), or -1 with plor_errno set on a read error. */
plor_ssize_t plor_file_read(plor_file_t file, void *buffer, size_t len);
/* Sets the read position; any position is accepted, reads past the end
 * return nothing. Returns the new position. */
plor_off_t plor_file_seek(plor_file_t file, plor_off_t offset);
plor_err_t plor_file_close(plor_file_t file);

/* ---- Bitmaps ----------------------------------------------------------- */

enum {
    /* 3 bytes a pixel: red, green, blue; rows top to bottom, each exactly
     * width x 3 bytes. */
    PLOR_BITMAP_RGB888 = 4
};

struct plor_video_bitmap {
    unsigned int width;
    unsigned int height;
    unsigned int format; /* PLOR_BITMAP_RGB888 */
    unsigned int bytes_per_pixel;
    unsigned int pitch; /* bytes a row */
    void *data;         /* the pixel storage */
};

/* Creates a bitmap in *bitmap: 0 on success, otherwise non-zero with
 * plor_errno set and *bitmap null. */
plor_err_t plor_video_bitmap_create(struct plor_video_bitmap **bitmap, unsigned int width,
                                    unsigned int height, unsigned int format);
/* Releases a bitmap; accepts null. */
plor_err_t plor_video_bitmap_destroy(struct plor_video_bitmap *bitmap);

/* ---- Bitmap readers ---------------------------------------------------- */

typedef plor_err_t (*plor_video_bitmap_reader_handler)(struct plor_video_bitmap **bitmap,
                                                       const char *filename);

struct plor_video_bitmap_reader {
    const char *extension; /* with its dot: ".jpg" */
    plor_video_bitmap_reader_handler reader;
    struct plor_video_bitmap_reader *next; /* the host's link; null in static records */
};

void plor_video_bitmap_reader_register(struct plor_video_bitmap_reader *reader);
void plor_video_bitmap_reader_unregister(struct plor_video_bitmap_reader *reader);

/* ---- Module declarations ----------------------------------------------- */

/* A module names itself, its dependencies (host modules it needs) and its
 * licence in three sections of its object, which the host reads before it
 * binds anything:
 *
 *   PLOR_MOD_NAME("jpeg");
 *   PLOR_MOD_DEP("bufio");
 *   PLOR_MOD_LICENSE("LICENSE=GPLv3+");
 *
 * Each is a NUL-terminated string; several dependencies are packed one after
 * the other. */
#define PLOR_MOD_SECTION_NAME ".plor.modname"
#define PLOR_MOD_SECTION_DEPS ".plor.moddeps"
#define PLOR_MOD_SECTION_LICENSE ".plor.license"

#define PLOR_MOD_JOIN2(a, b) a##b
#define PLOR_MOD_JOIN(a, b) PLOR_MOD_JOIN2(a, b)
#define PLOR_MOD_STRING(where, text)                                                               \
    static const char PLOR_MOD_JOIN(plor_mod_string_, __LINE__)[]                                  \
        __attribute__((section(where), used, unused, aligned(1))) = text
#define PLOR_MOD_NAME(name) PLOR_MOD_STRING(PLOR_MOD_SECTION_NAME, name)
#define PLOR_MOD_DEP(name) PLOR_MOD_STRING(PLOR_MOD_SECTION_DEPS, name)
#define PLOR_MOD_LICENSE(tag) PLOR_MOD_STRING(PLOR_MOD_SECTION_LICENSE, tag)

/* Entry points every module defines. */
void plor_mod_init(void);
void plor_mod_fini(void);

#ifdef __cplusplus
}
#endif

#endif
