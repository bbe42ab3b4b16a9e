// The thin host's operations: errors, memory, debug output, buffered files,
// bitmaps and the bitmap-reader registry.
#include "host/host.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
// Implements the host operations on process-wide state: one pending error, debug classes,
// allocation counters and limits, one memory file and a linked list of readers. A bitmap load
// clears the error, picks a reader by file extension and calls it; that reader can then use the
// file, memory and bitmap operations here. Failures are raised through plor_error and stay pending
// until plor_host_clear_error. The state has no locks, so calls that touch it must not overlap
// between threads.
plor_err_t plor_errno = PLOR_ERR_NONE;
}

namespace {

// Written only while no error is pending, so it keeps the text of the first failure, cut to 255
// characters.
char error_message[256];

std::string debug_classes; // "," + list + ","
bool debug_all = false;

plor_host_stats stats;
size_t alloc_limit = 0;
uint64_t bitmap_limit = uint64_t(1) << 30;
// A positive count drops by one with each success; at 0 it stays there and host_alloc fails until
// a new count is set. Negative means no countdown.
int64_t allocations_left = -1;

// A flag of its own, so that a null buffer of size 0 still counts as an existing, empty file.
bool memory_file_set = false;
const unsigned char *memory_file_data = nullptr;
size_t memory_file_size = 0;
const char memory_prefix[] = "(memory)/";

// Head of a list linked through each reader's own next field, newest registration first.
plor_video_bitmap_reader *readers = nullptr;

constexpr size_t file_buffer_size = 32768;

} // namespace

// The host's part of an open file: the descriptor (or an in-memory buffer)
// and one buffered window of the file.
struct plor_file_private {
    // -1 for an in-memory file, which then has no buffer either.
    int fd;
    const unsigned char *memory;
    unsigned char *buffer;
    // The window covers buffer_start up to, but not including, buffer_start + buffer_len. Both
    // start at 0, so a new file has an empty window.
    plor_off_t buffer_start;
    size_t buffer_len;
};

// ---- Errors ---------------------------------------------------------------

extern "C" plor_err_t plor_error(plor_err_t code, const char *format, ...)
{
    // Only the first failure sets the message, while the code below is replaced each time. An
    // outer caller can thus raise a broader code without losing the text that names the cause.
    if (plor_errno == PLOR_ERR_NONE) {
        va_list ap;
        va_start(ap, format);
        vsnprintf(error_message, sizeof error_message, format, ap);
        va_end(ap);
    }
    plor_errno = code;
    return code;
}

const char *plor_host_error_message() { return plor_errno == PLOR_ERR_NONE ? "" : error_message; }

void plor_host_clear_error()
{
    plor_errno = PLOR_ERR_NONE;
    error_message[0] = '\0';
}

// ---- Debug ----------------------------------------------------------------

void plor_host_set_debug(const char *classes)
{
    debug_all = false;
    debug_classes.clear();
    if (!classes || !*classes)
        return;
    // "jpeg,bitmap" is stored as ",jpeg,bitmap,", so the first and last names are enclosed in
    // commas like those between them.
    debug_classes = std::string(",") + classes + ",";
    if (debug_classes.find(",all,") != std::string::npos)
        debug_all = true;
}

bool plor_host_debug_enabled(const char *debug_class)
{
    if (debug_all)
        return true;
    if (debug_classes.empty() || !debug_class)
        return false;
    // The commas make this a whole-name match: "peg" is not found in ",jpeg,". Spaces are not
    // stripped, so a list must be written without them.
    return debug_classes.find(std::string(",") + debug_class + ",") != std::string::npos;
}

extern "C" void plor_real_dprintf(const char *file, int line, const char *debug_class,
                                  const char *format, ...)
{
    if (!plor_host_debug_enabled(debug_class))
        return;
    fprintf(stderr, "%s:%d: ", file, line);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

// ---- Memory ---------------------------------------------------------------

namespace {

void *host_alloc(size_t size, bool zero)
{
    // A request of exactly alloc_limit bytes still passes. With a countdown of 2, two allocations
    // succeed and the third stops here.
    if (allocations_left == 0 || (alloc_limit && size > alloc_limit)) {
        plor_error(PLOR_ERR_OUT_OF_MEMORY, "out of memory");
        return nullptr;
    }
    // malloc(0) may return null; a zero-byte block is still a block.
    void *block = zero ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (!block) {
        plor_error(PLOR_ERR_OUT_OF_MEMORY, "out of memory");
        return nullptr;
    }
    // Reached only after a success, so refused requests use up none of the countdown and are not
    // counted in the statistics.
    if (allocations_left > 0)
        allocations_left--;
    stats.allocations++;
    return block;
}

} // namespace

extern "C" void *plor_malloc(size_t size) { return host_alloc(size, false); }
extern "C" void *plor_zalloc(size_t size) { return host_alloc(size, true); }

extern "C" void plor_free(void *block)
{
    if (!block)
        return;
    // Null blocks return before this, so allocations and frees are equal once every block has been
    // released.
    stats.frees++;
    free(block);
}

extern "C" void *plor_memset(void *block, int value, size_t size)
{
    return memset(block, value, size);
}

plor_host_stats plor_host_get_stats() { return stats; }
void plor_host_set_alloc_limit(size_t bytes) { alloc_limit = bytes; }
void plor_host_set_bitmap_limit(uint64_t bytes) { bitmap_limit = bytes; }
void plor_host_fail_allocations_after(int64_t count) { allocations_left = count; }

// ---- Files ----------------------------------------------------------------

void plor_host_set_memory_file(const void *data, size_t size)
{
    memory_file_set = true;
    memory_file_data = static_cast<const unsigned char *>(data);
    memory_file_size = size;
}

extern "C" plor_file_t plor_buffile_open(const char *name, int flags)
{
    if (!name || flags != 0) {
        plor_error(PLOR_ERR_BAD_ARGUMENT, "bad arguments to buffile_open");
        return nullptr;
    }
    // The array size includes the terminating zero, hence the - 1: the nine characters of the
    // prefix are compared and whatever follows is ignored.
    bool in_memory = strncmp(name, memory_prefix, sizeof memory_prefix - 1) == 0;
    int fd = -1;
    plor_off_t size = 0;
    if (in_memory) {
        if (!memory_file_set) {
            plor_error(PLOR_ERR_FILE_NOT_FOUND, "file `%s' not found", name);
            return nullptr;
        }
        size = memory_file_size;
    } else {
        // Without blocking, so that a FIFO is refused below instead of waited on.
        fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            plor_error(PLOR_ERR_FILE_NOT_FOUND, "file `%s' not found: %s", name, strerror(errno));
            return nullptr;
        }
        struct stat st;
        // Checks the descriptor already open, not the name again, so the file examined is the one
        // that will be read. A regular file also gives the size and the positioned reads that the
        // buffering relies on.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            plor_error(PLOR_ERR_FILE_NOT_FOUND, "`%s' is not a regular file", name);
            close(fd);
            return nullptr;
        }
        size = static_cast<plor_off_t>(st.st_size);
    }
    auto *file = static_cast<plor_file *>(plor_zalloc(sizeof(plor_file)));
    auto *priv = static_cast<plor_file_private *>(plor_zalloc(sizeof(plor_file_private)));
    unsigned char *buffer =
        in_memory ? nullptr : static_cast<unsigned char *>(plor_malloc(file_buffer_size));
    // All three allocations are attempted before this one check. plor_free accepts null, so a
    // single path releases whichever of them succeeded, along with the descriptor.
    if (!file || !priv || (!in_memory && !buffer)) {
        plor_free(file);
        plor_free(priv);
        plor_free(buffer);
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    priv->fd = fd;
    // The data is borrowed, not copied. An open file keeps this pointer and its size even if
    // another memory file is set later.
    priv->memory = in_memory ? memory_file_data : nullptr;
    priv->buffer = buffer;
    file->size = size;
    file->private_data = priv;
    return file;
}

namespace {

// Fills the buffer with the window that starts at pos. False on a read error.
bool fill_buffer(plor_file *file, plor_off_t pos)
{
    plor_file_private *p = file->private_data;
    // Emptied before reading, so the old contents are no longer taken for bytes at the new
    // position; buffer_len then grows only by what has arrived.
    p->buffer_start = pos;
    p->buffer_len = 0;
    // The window never reaches past the size the file had when opened.
    size_t window = file_buffer_size;
    if (pos >= file->size)
        window = 0;
    else if (file->size - pos < window)
        window = static_cast<size_t>(file->size - pos);
    // pread may deliver less than asked, so this repeats until the window is full. It takes an
    // explicit offset, so the descriptor's own position plays no part.
    while (p->buffer_len < window) {
        ssize_t n = pread(p->fd, p->buffer + p->buffer_len, window - p->buffer_len,
                          static_cast<off_t>(pos + p->buffer_len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            plor_error(PLOR_ERR_IO, "read error: %s", strerror(errno));
            return false;
        }
        // The file ended earlier than its size at opening promised; the window stays short or
        // empty and the caller checks for that.
        if (n == 0)
            break;
        p->buffer_len += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Tries the buffered window first, then memory, then refills the window as often as needed.
// Returns the number of bytes copied, which is short or 0 at the end of the file, or -1 on an
// error.
extern "C" plor_ssize_t plor_file_read(plor_file_t file, void *buffer, size_t len)
{
    if (!file || (!buffer && len)) {
        plor_error(PLOR_ERR_BAD_ARGUMENT, "bad arguments to file_read");
        return -1;
    }
    plor_file_private *p = file->private_data;
    unsigned char *out = static_cast<unsigned char *>(buffer);
    // The order of the tests below keeps the unsigned subtractions from wrapping: each difference
    // is taken only after its operands have been compared. With a full window of 32768 bytes at 0,
    // position 32760 and length 8 pass, but length 9 does not. An in-memory file has buffer_len 0
    // and never qualifies.
    plor_off_t pos = file->offset;
    // The usual case, a few bytes that lie in the buffered window.
    if (len != 0 && pos >= p->buffer_start && len <= p->buffer_len &&
        pos - p->buffer_start <= p->buffer_len - len) {
        const unsigned char *from = p->buffer + (pos - p->buffer_start);
        if (len == 1)
            out[0] = from[0];
        else
            memcpy(out, from, len);
        file->offset = pos + len;
        return static_cast<plor_ssize_t>(len);
    }
    // Reads move the position on by the whole count, also past the end: a
    // reader that keeps reading at the end of a cut-off file therefore
    // always moves forward, and every seek relative to such a position lands
    // past the end as well.
    file->offset = pos + len < pos ? UINT64_MAX : pos + len;
    // Reading nothing or starting at the end is not an error. Returning here also keeps file->size
    // - pos below from wrapping.
    if (pos >= file->size || len == 0)
        return 0;
    // With size 100, position 90 and len 20, want becomes 10, while the position has already moved
    // to 110.
    size_t want = len;
    if (want > file->size - pos)
        want = static_cast<size_t>(file->size - pos);
    if (p->memory) {
        memcpy(out, p->memory + pos, want);
        return static_cast<plor_ssize_t>(want);
    }
    size_t done = 0;
    while (done < want) {
        plor_off_t at = pos + done;
        // An empty window fails one of these two comparisons for any position, so the first read
        // of a file always fills it.
        if (at < p->buffer_start || at >= p->buffer_start + p->buffer_len) {
            // An error gives -1 even when earlier passes copied bytes, and the position stays
            // moved on.
            if (!fill_buffer(file, at))
                return -1;
            if (p->buffer_len == 0)
                break; // the file shrank under us
        }
        // The position is now inside the window, so this is at least 1 and each pass makes
        // progress. Reading 40000 bytes from the start of a large file with no window yet copies
        // 32768, refills, then copies 7232.
        size_t in_buffer = static_cast<size_t>(p->buffer_start + p->buffer_len - at);
        size_t n = want - done < in_buffer ? want - done : in_buffer;
        memcpy(out + done, p->buffer + (at - p->buffer_start), n);
        done += n;
    }
    return static_cast<plor_ssize_t>(done);
}

extern "C" plor_off_t plor_file_seek(plor_file_t file, plor_off_t offset)
{
    if (!file) {
        plor_error(PLOR_ERR_BAD_ARGUMENT, "bad arguments to file_seek");
        return 0;
    }
    // Any offset is accepted; one past the end makes later reads return 0 bytes. The window is
    // left alone, so a seek back into it needs no new pread.
    file->offset = offset;
    return offset;
}

// Returns the pending error, not the result of close, so a reader can end with this call and still
// report a failure raised earlier.
extern "C" plor_err_t plor_file_close(plor_file_t file)
{
    if (!file)
        return plor_errno;
    plor_file_private *p = file->private_data;
    if (p->fd >= 0)
        close(p->fd);
    plor_free(p->buffer);
    plor_free(p);
    plor_free(file);
    return plor_errno;
}

// ---- Bitmaps --------------------------------------------------------------

extern "C" plor_err_t plor_video_bitmap_create(plor_video_bitmap **bitmap, unsigned int width,
                                               unsigned int height, unsigned int format)
{
    if (!bitmap)
        return plor_error(PLOR_ERR_BAD_ARGUMENT, "invalid argument given");
    *bitmap = nullptr;
    if (format != PLOR_BITMAP_RGB888)
        return plor_error(PLOR_ERR_BAD_ARGUMENT, "unsupported bitmap format %u", format);
    if (width == 0 || height == 0)
        return plor_error(PLOR_ERR_BAD_ARGUMENT, "invalid bitmap size %ux%u", width, height);
    // Widened before multiplying: 65536x65536 would wrap to 0 in 32 bits.
    uint64_t bytes = uint64_t(width) * height * 3;
    // The width test keeps the 32-bit product width * 3, used for the pitch, from wrapping. It
    // also means that bytes is exact for every size let through, since width * 3 and height then
    // both fit in 32 bits.
    if (bytes > bitmap_limit || uint64_t(width) * 3 > UINT32_MAX)
        return plor_error(PLOR_ERR_OUT_OF_MEMORY, "bitmap of %ux%u is too large", width, height);
    auto *b = static_cast<plor_video_bitmap *>(plor_zalloc(sizeof(plor_video_bitmap)));
    if (!b)
        return plor_errno;
    // Taken after the bitmap structure itself was counted, so the difference from a later total is
    // what was allocated since.
    stats.allocations_at_bitmap = stats.allocations;
    // The pixel storage is the host's own, not a module allocation.
    b->data = calloc(1, static_cast<size_t>(bytes));
    if (!b->data) {
        plor_free(b);
        return plor_error(PLOR_ERR_OUT_OF_MEMORY, "out of memory");
    }
    b->width = width;
    b->height = height;
    b->format = format;
    b->bytes_per_pixel = 3;
    // Rows follow each other without padding: a width of 640 gives a pitch of 1920.
    b->pitch = width * 3;
    *bitmap = b;
    stats.bitmaps_live++;
    stats.bitmaps_created++;
    stats.last_bitmap_bytes = bytes;
    return PLOR_ERR_NONE;
}

extern "C" plor_err_t plor_video_bitmap_destroy(plor_video_bitmap *bitmap)
{
    if (!bitmap)
        return PLOR_ERR_NONE;
    // The pixels came straight from calloc, so they go to free; only the structure passes through
    // plor_free and its counter.
    free(bitmap->data);
    plor_free(bitmap);
    stats.bitmaps_live--;
    return PLOR_ERR_NONE;
}

// ---- Readers --------------------------------------------------------------

extern "C" void plor_video_bitmap_reader_register(plor_video_bitmap_reader *reader)
{
    if (!reader)
        return;
    // The caller's structure is linked in, not copied, so it must outlive its registration and be
    // in the list only once, as it has a single next field.
    reader->next = readers;
    readers = reader;
}

extern "C" void plor_video_bitmap_reader_unregister(plor_video_bitmap_reader *reader)
{
    // p points at the link that leads to the current reader, so removing the head needs no special
    // case. A reader that is not in the list changes nothing.
    for (plor_video_bitmap_reader **p = &readers; *p; p = &(*p)->next) {
        if (*p == reader) {
            *p = reader->next;
            reader->next = nullptr;
            return;
        }
    }
}

int plor_host_reader_count()
{
    int n = 0;
    for (plor_video_bitmap_reader *r = readers; r; r = r->next)
        n++;
    return n;
}

namespace {

bool ends_with_ignoring_case(const char *name, const char *suffix)
{
    size_t n = strlen(name), s = strlen(suffix);
    // Without this test, name + n - s would point before the start of the name.
    if (s > n)
        return false;
    // For "PHOTO.JPG" and ".jpg" the comparison starts at character 5, ".JPG", and matches.
    return strcasecmp(name + n - s, suffix) == 0;
}

} // namespace

plor_video_bitmap_reader *plor_host_find_reader(const char *filename)
{
    if (!filename)
        return nullptr;
    // The first match wins, so of two readers with the same extension the one registered last is
    // used. Readers without an extension are passed over.
    for (plor_video_bitmap_reader *r = readers; r; r = r->next)
        if (r->extension && ends_with_ignoring_case(filename, r->extension))
            return r;
    return nullptr;
}

plor_err_t plor_host_load_bitmap(const char *filename, plor_video_bitmap **bitmap)
{
    // Must come first: plor_error keeps the message of an error still pending, so an old one would
    // hide the cause of a failure in this load.
    plor_host_clear_error();
    if (!bitmap)
        return plor_error(PLOR_ERR_BAD_ARGUMENT, "invalid argument given");
    *bitmap = nullptr;
    // A null file name finds no reader and so ends as an unknown format.
    plor_video_bitmap_reader *r = plor_host_find_reader(filename);
    if (!r)
        return plor_error(PLOR_ERR_UNKNOWN_FORMAT, "no reader for `%s'", filename ? filename : "");
    return r->reader(bitmap, filename);
}
