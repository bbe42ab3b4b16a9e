/*
 * Builds ADV blocks and loader files for the tests, reads and changes file protection, and catches
 * this process's stderr. adv_copy lays out one copy, which adv_bytes doubles; concat joins the
 * block to an image and write_loader_file puts the result on disk. A capture points descriptor 2
 * at a temporary file until finish() restores it and returns the text.
 */
#include "tests/adv_store/adv_fixture.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/scratch.h"

namespace {

void put32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const bytes &b, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
}

} // namespace

bytes adv_copy(const adv_records &records)
{
    bytes copy(512, 0);
    size_t at = 8;
    // A record is a tag byte, a length byte and the data: {7, "keep"} placed first fills offsets 8
    // to 13.
    for (const auto &[tag, data] : records) {
        copy.at(at++) = static_cast<unsigned char>(tag);
        copy.at(at++) = static_cast<unsigned char>(data.size());
        for (char c : data)
            copy.at(at++) = static_cast<unsigned char>(c);
    }
    // Ending exactly at 508 still fits, as the last four bytes hold the closing constant.
    if (at > 508)
        abort(); // a fixture that does not fit is a broken test
    uint32_t sum = 0;
    for (size_t off = 8; off < 508; off += 4)
        sum += get32(copy, off);
    put32(copy, 0, 0x5A2D2FA5u);
    // This word plus the 125 payload words gives 0xA3041767 modulo 2^32; with no records the
    // constant itself is stored.
    put32(copy, 4, 0xA3041767u - sum);
    put32(copy, 508, 0xDD28BF64u);
    return copy;
}

bytes adv_bytes(const adv_records &records)
{
    bytes one = adv_copy(records);
    return concat(one, one);
}

bytes adv_bytes_damaged_copy1(const adv_records &records)
{
    bytes block = adv_bytes(records);
    // Offset 507 is the last byte the sum covers, so copy 1 keeps its fixed words but fails the
    // sum.
    block[8 + 499] ^= 0x5A;
    return block;
}

bytes image_bytes(size_t count)
{
    bytes b(count);
    for (size_t i = 0; i < count; ++i)
        b[i] = static_cast<unsigned char>((i * 7 + i / 512 + 3) % 251);
    return b;
}

bytes concat(const bytes &a, const bytes &b)
{
    bytes r(a);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

bool write_loader_file(const std::string &path, const bytes &content, bool immutable)
{
    // Content and mode go first, since an immutable file refuses both changes.
    if (!write_file(path, content.data(), content.size()) || chmod(path.c_str(), 0444) != 0)
        return false;
    if (!immutable)
        return true;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags |= FS_IMMUTABLE_FL;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

int file_mode(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

int file_immutable(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    int flags = 0;
    int r = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    if (r != 0)
        return -1;
    return (flags & FS_IMMUTABLE_FL) ? 1 : 0;
}

void make_mutable(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
}

namespace {

// The capture in progress. When the code under test ends the process
// mid-capture, what it wrote is handed on to the real stderr and the
// temporary file removed.
stderr_capture *active_capture = nullptr;
// The static object's destructor runs on exit(), but not on abort() or _exit().
struct capture_guard {
    ~capture_guard()
    {
        if (active_capture) {
            std::string text = active_capture->finish();
            fputs(text.c_str(), stderr);
        }
    }
} capture_at_exit;

} // namespace

stderr_capture::stderr_capture()
{
    char tmpl[] = "/tmp/kit-stderr.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return;
    path_ = tmpl;
    // Text buffered so far belongs to the real stderr, so it is flushed before the switch.
    fflush(stderr);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
    active_capture = this;
}

stderr_capture::~stderr_capture() { finish(); }

std::string stderr_capture::finish()
{
    // saved_ is -1 if mkstemp failed or finish() already ran, so the destructor's later call does
    // nothing.
    if (saved_ < 0)
        return {};
    active_capture = nullptr;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    bytes text = read_file(path_);
    unlink(path_.c_str());
    return std::string(text.begin(), text.end());
}
