// log_replay: reads the log that Linux's dm-log-writes target keeps of a
// device's writes (in the order they reached the disk, with its flushes and
// marks) and rebuilds the device as it was after any prefix of them.
//   log_replay LOG list             one line per entry: index, kind (write,
//                                   write-flush, write-fua, write-flush-fua,
//                                   flush, discard, mark), first sector,
//                                   sector count, mark text
//   log_replay LOG apply IMAGE A B [S]
//                                   writes entries A to B-1 into IMAGE, and
//                                   the first S sectors of entry B (a write
//                                   torn by the cut)
// Exit status 0, 1 on a malformed log or a failed read or write (with a
// message).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installer/io/byte_order.h"
#include "installer/io/unique_fd.h"

namespace {

constexpr uint64_t LOG_MAGIC = 0x6A736677736872ULL;
constexpr uint64_t LOG_VERSION = 1;
constexpr uint64_t FLAG_FLUSH = 1u << 0;
constexpr uint64_t FLAG_FUA = 1u << 1;
constexpr uint64_t FLAG_DISCARD = 1u << 2;
constexpr uint64_t FLAG_MARK = 1u << 3;
constexpr uint64_t SECTOR = 512;
constexpr size_t ENTRY_HEADER = 32;

struct entry {
    uint64_t sector = 0, count = 0, flags = 0;
    std::string mark;
    uint64_t data_at = 0; // byte offset of the data in the log
};

int fail(const char *what)
{
    fprintf(stderr, "log_replay: %s\n", what);
    return 1;
}

bool read_at(int fd, void *buffer, size_t size, uint64_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, size - done,
                          static_cast<off_t>(offset + done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The log's entries after its super block; false when it is not a log.
bool read_log(int fd, std::vector<entry> *out)
{
    unsigned char super[SECTOR];
    if (!read_at(fd, super, sizeof super, 0) || get_le64(super) != LOG_MAGIC ||
        get_le64(super + 8) != LOG_VERSION)
        return false;
    const uint64_t entries = get_le64(super + 16);
    const uint64_t block = get_le32(super + 24);
    if (block != SECTOR)
        return false; // the guest's virtio disks have 512-byte sectors
    uint64_t at = block;
    for (uint64_t i = 0; i < entries; ++i) {
        unsigned char header[SECTOR];
        if (!read_at(fd, header, sizeof header, at))
            return false;
        entry e;
        e.sector = get_le64(header);
        e.count = get_le64(header + 8);
        e.flags = get_le64(header + 16);
        const uint64_t data_len = get_le64(header + 24);
        if (e.flags & FLAG_MARK) {
            if (data_len > SECTOR - ENTRY_HEADER)
                return false;
            e.mark.assign(reinterpret_cast<const char *>(header + ENTRY_HEADER), data_len);
        }
        at += block;
        e.data_at = at;
        if (!(e.flags & (FLAG_DISCARD | FLAG_MARK)))
            at += e.count * SECTOR;
        out->push_back(e);
    }
    return true;
}

const char *kind(const entry &e)
{
    if (e.flags & FLAG_MARK)
        return "mark";
    if (e.flags & FLAG_DISCARD)
        return "discard";
    if (e.count == 0)
        return e.flags & FLAG_FLUSH ? "flush" : "empty";
    static const char *const writes[] = {"write", "write-flush", "write-fua", "write-flush-fua"};
    return writes[(e.flags & FLAG_FLUSH ? 1 : 0) + (e.flags & FLAG_FUA ? 2 : 0)];
}

int list(const std::vector<entry> &entries)
{
    for (size_t i = 0; i < entries.size(); ++i) {
        const entry &e = entries[i];
        printf("%zu %s %llu %llu %s\n", i, kind(e), static_cast<unsigned long long>(e.sector),
               static_cast<unsigned long long>(e.count), e.mark.empty() ? "-" : e.mark.c_str());
    }
    return 0;
}

// A discarded range reads back as zeros here (what the disk holds after a
// discard is undefined; zeros are the harder case for a reader).
// Writes the first count sectors of the write entry e into out; false on
// a failed read or write.
bool write_entry(int log_fd, int out, const entry &e, uint64_t count,
                 std::vector<unsigned char> *data)
{
    data->assign(count * SECTOR, 0);
    if (!(e.flags & FLAG_DISCARD) && !read_at(log_fd, data->data(), data->size(), e.data_at))
        return false;
    return pwrite(out, data->data(), data->size(), static_cast<off_t>(e.sector * SECTOR)) ==
           static_cast<ssize_t>(data->size());
}

int apply(int log_fd, const std::vector<entry> &entries, const char *image, size_t from, size_t to,
          uint64_t torn)
{
    unique_fd out{open(image, O_WRONLY)};
    if (!out.valid())
        return fail(strerror(errno));
    if (from > to || to > entries.size())
        return fail("entry range outside the log");
    std::vector<unsigned char> data;
    for (size_t i = from; i < to; ++i) {
        const entry &e = entries[i];
        if ((e.flags & FLAG_MARK) || e.count == 0)
            continue;
        if (!write_entry(log_fd, out.get(), e, e.count, &data))
            return fail("cannot copy an entry's data into the image");
    }
    if (torn > 0) {
        if (to >= entries.size() || (entries[to].flags & FLAG_MARK) || torn >= entries[to].count)
            return fail("a torn write must be part of a write entry");
        if (!write_entry(log_fd, out.get(), entries[to], torn, &data))
            return fail("cannot copy an entry's data into the image");
    }
    return fsync(out.get()) == 0 ? 0 : fail(strerror(errno));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return fail("usage: log_replay LOG list | log_replay LOG apply IMAGE FROM TO [SECTORS]");
    unique_fd log{open(argv[1], O_RDONLY)};
    if (!log.valid())
        return fail(strerror(errno));
    std::vector<entry> entries;
    if (!read_log(log.get(), &entries))
        return fail("not a dm-log-writes log with 512-byte sectors");
    if (strcmp(argv[2], "list") == 0 && argc == 3)
        return list(entries);
    if (strcmp(argv[2], "apply") == 0 && (argc == 6 || argc == 7))
        return apply(log.get(), entries, argv[3], strtoul(argv[4], nullptr, 10),
                     strtoul(argv[5], nullptr, 10), argc == 7 ? strtoull(argv[6], nullptr, 10) : 0);
    return fail("usage: log_replay LOG list | log_replay LOG apply IMAGE FROM TO [SECTORS]");
}
