/*
 * Lets the boot-time readers run on an image file. The constructor puts two callbacks and this
 * into an fs_disk, through which a reader gets 512-byte sectors and memory, both counted on the
 * way. The memory is freed with the image_disk, which must therefore outlive what a reader keeps
 * in it.
 */
#include "tests/support/image_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

image_disk::image_disk(const std::string &path, uint64_t byte_offset)
    : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)), offset_(byte_offset)
{
    disk_.read = read_cb;
    disk_.alloc = alloc_cb;
    // The callbacks find their object through this pointer, so a copied object would still lead to
    // the first one.
    disk_.ctx = this;
}

image_disk::~image_disk()
{
    if (fd_ >= 0)
        close(fd_);
}

int image_disk::read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf)
{
    auto *self = static_cast<image_disk *>(ctx);
    ++self->calls_;
    self->sectors_ += count;
    const size_t want = static_cast<size_t>(count) * 512;
    size_t done = 0;
    while (done < want) {
        ssize_t n = pread(self->fd_, static_cast<char *>(buf) + done, want - done,
                          static_cast<off_t>(self->offset_ + sector * 512 + done));
        // pread may return less than asked, which the loop makes up for; 0 means the image ended
        // inside the request.
        if (n <= 0)
            return FS_E_IO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

void *image_disk::alloc_cb(void *ctx, uint32_t size)
{
    auto *self = static_cast<image_disk *>(ctx);
    // Exactly the size asked for, so that the sanitizer sees any overrun.
    self->blocks_.emplace_back(new unsigned char[size ? size : 1]);
    self->allocated_ += size;
    void *p = self->blocks_.back().get();
    memset(p, 0xA5, size); // the loader's memory is not zeroed either
    return p;
}

int read_path(fs_volume *v, const std::string &path, std::vector<unsigned char> *data)
{
    fs_file f;
    int r = fs_open(v, path.c_str(), &f);
    if (r < 0)
        return r;
    data->assign(static_cast<size_t>(f.size), 0);
    int32_t got = fs_read_all(v, &f, data->data(), static_cast<uint32_t>(f.size));
    if (got < 0)
        return got;
    return got == static_cast<int32_t>(f.size) ? FS_OK : FS_E_IO;
}
