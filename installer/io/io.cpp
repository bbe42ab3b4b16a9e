// Positioned, all-or-nothing transfers and the loader file's protection.
#include "installer/io/io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/discovery/fs_kind.h"

namespace {

// The request values as the loader-file protection uses them; the kernel
// headers agree.
constexpr unsigned long IOC_GETFLAGS = 0x80086601ul;
constexpr unsigned long IOC_SETFLAGS = 0x40086602ul;
constexpr unsigned long IOC_FAT_SET_ATTRIBUTES = 0x40047211ul;
constexpr int IMMUTABLE_FLAG = 0x00000010;
constexpr uint32_t FAT_ATTRIBUTES_PROTECTED = 0x07; // read-only, hidden, system
constexpr uint32_t FAT_ATTRIBUTES_NONE = 0x00;

static_assert(IOC_GETFLAGS == FS_IOC_GETFLAGS);
static_assert(IOC_SETFLAGS == FS_IOC_SETFLAGS);
static_assert(IOC_FAT_SET_ATTRIBUTES == FAT_IOCTL_SET_ATTRIBUTES);
static_assert(IMMUTABLE_FLAG == FS_IMMUTABLE_FL);

// One system call never moves more than this; the loop carries on.
constexpr uint64_t MAX_CHUNK = SSIZE_MAX;

uint64_t chunk_of(uint64_t remaining) { return remaining < MAX_CHUNK ? remaining : MAX_CHUNK; }

// The byte position done bytes into a transfer that starts at offset.
off64_t position_at(int64_t offset, uint64_t done)
{
    return static_cast<off64_t>(static_cast<uint64_t>(offset) + done);
}

} // namespace

int write_all(int fd, const void *data, size_t size)
{
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

void bail_out(const char *text)
{
    fputs(text, stderr);
    exit(1);
}

namespace {

// The loop behind read_full and write_full: repeats the positioned call until
// every byte has moved, retrying after EINTR; a transfer of 0 bytes or an
// error ends the run. The buffer is only read when writing.
uint64_t transfer_full(int fd, unsigned char *p, uint64_t count, int64_t offset, bool writing)
{
    uint64_t done = 0;
    while (done < count) {
        size_t chunk = chunk_of(count - done);
        off64_t position = position_at(offset, done);
        ssize_t n = writing ? pwrite64(fd, p + done, chunk, position)
                            : pread64(fd, p + done, chunk, position);
        if (n == 0)
            bail_out(writing ? "short write" : "short read");
        if (n < 0) {
            if (errno == EINTR)
                continue;
            bail_out(strerror(errno));
        }
        done += static_cast<uint64_t>(n);
    }
    return done;
}

} // namespace

uint64_t read_full(int fd, void *buf, uint64_t count, int64_t offset)
{
    return transfer_full(fd, static_cast<unsigned char *>(buf), count, offset, false);
}

uint64_t write_full(int fd, const void *buf, uint64_t count, int64_t offset)
{
    unsigned char *p = const_cast<unsigned char *>(static_cast<const unsigned char *>(buf));
    return transfer_full(fd, p, count, offset, true);
}

void clear_loader_attributes(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    if (fs_kind == FS_EXT) {
        // The immutable flag first: an immutable file refuses a mode change.
        int flags;
        if (ioctl(fd, IOC_GETFLAGS, &flags) == 0) {
            flags &= ~IMMUTABLE_FLAG;
            ioctl(fd, IOC_SETFLAGS, &flags);
        }
    } else if (fs_kind == FS_FAT) {
        uint32_t attributes = FAT_ATTRIBUTES_NONE;
        ioctl(fd, IOC_FAT_SET_ATTRIBUTES, &attributes);
    }
    fchmod(fd, (st.st_mode | S_IWUSR) & 07777);
}

void set_loader_attributes(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    // The mode first: once immutable, the file refuses a mode change.
    fchmod(fd, st.st_mode & 0444);
    if (fs_kind == FS_EXT) {
        if (st.st_uid != 0)
            return;
        int flags;
        if (ioctl(fd, IOC_GETFLAGS, &flags) == 0) {
            flags |= IMMUTABLE_FLAG;
            ioctl(fd, IOC_SETFLAGS, &flags);
        }
    } else if (fs_kind == FS_FAT) {
        uint32_t attributes = FAT_ATTRIBUTES_PROTECTED;
        ioctl(fd, IOC_FAT_SET_ATTRIBUTES, &attributes);
    }
}
