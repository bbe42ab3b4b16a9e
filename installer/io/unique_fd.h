// An owned file descriptor: closed when its owner goes out of scope, moved
// but never copied. Closing keeps errno, so that a failure can still be
// reported after the descriptor that met it is gone. unique_stream is the
// same for a buffered stream.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { close_owned(); }

    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept
    {
        if (this != &other) {
            close_owned();
            fd_ = other.release();
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    // The descriptor, or -1 when none is owned.
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who then closes it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    void close_owned()
    {
        if (fd_ < 0)
            return;
        int saved = errno;
        ::close(fd_);
        errno = saved;
        fd_ = -1;
    }

    int fd_ = -1;
};

struct stream_closer {
    void operator()(FILE *stream) const { fclose(stream); }
};
using unique_stream = std::unique_ptr<FILE, stream_closer>;
