// plor-host: decodes an image through a bitmap-reader module and writes it
// as a binary PPM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host.h"

namespace {

constexpr int exit_usage = 64;

// The module loaded without --module: jpeg.mod in the kit's library
// directory, found from this program's own file (links resolved) through
// the relative path between the installed bin and library directories. A
// tree installed under any prefix, staged with DESTDIR or unpacked from the
// package thus loads the module that came with it, not one elsewhere on the
// system; the build tree has the same directory beside host/. Where the
// program's file cannot be named, the installed directory is used.
std::string default_module_path()
{
    std::filesystem::path dir = PLOR_MODULE_DIR;
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute())
        dir = self.parent_path() / PLOR_MODULE_DIR_FROM_BINARY;
    return (dir / "jpeg.mod").lexically_normal().string();
}

void usage(FILE *to, const std::string &default_module)
{
    fprintf(to,
            "Usage: plor-host [--module PATH] [--debug CLASSES] IMAGE OUTPUT.ppm\n"
            "Decodes IMAGE with the bitmap reader for its extension and writes a binary PPM.\n"
            "  --module PATH     reader module to load (default %s)\n"
            "  --debug CLASSES   debug classes to print, comma-separated, or \"all\"\n",
            default_module.c_str());
}

int fail_with_pending()
{
    fprintf(stderr, "plor-host: error: %s\n", plor_host_error_message());
    return plor_errno;
}

// Owns a descriptor.
class descriptor {
public:
    explicit descriptor(int fd = -1) : fd_(fd) {}
    ~descriptor() { reset(); }
    descriptor(const descriptor &) = delete;
    descriptor &operator=(const descriptor &) = delete;
    int get() const { return fd_; }
    // Closes the descriptor; false with errno set when closing reports an
    // error (for a written file, a write that failed late).
    bool close_checked()
    {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0;
    }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A temporary file that is removed again unless it was renamed into place.
class temporary_file {
public:
    ~temporary_file()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    // Creates a file named after the target in the target's directory.
    int create(const std::string &target)
    {
        size_t slash = target.rfind('/');
        std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
        std::string templ = dir + "." + name + ".XXXXXX";
        int fd = mkostemp(templ.data(), O_CLOEXEC);
        if (fd >= 0)
            path_ = templ;
        return fd;
    }
    bool rename_to(const std::string &target)
    {
        if (rename(path_.c_str(), target.c_str()) != 0)
            return false;
        path_.clear();
        return true;
    }

private:
    std::string path_;
};

bool write_all(int fd, const unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool write_pixels(int fd, const plor_video_bitmap *b)
{
    char header[64];
    int n = snprintf(header, sizeof header, "P6\n%u %u\n255\n", b->width, b->height);
    if (!write_all(fd, reinterpret_cast<const unsigned char *>(header), size_t(n)))
        return false;
    for (unsigned y = 0; y < b->height; y++) {
        const unsigned char *row =
            static_cast<const unsigned char *>(b->data) + size_t(y) * b->pitch;
        if (!write_all(fd, row, size_t(b->width) * 3))
            return false;
    }
    return true;
}

bool fail_errno(const char *what, const char *path)
{
    plor_error(PLOR_ERR_IO, "%s `%s': %s", what, path, strerror(errno));
    return false;
}

// The path a chain of symbolic links leads to (the path itself when it is
// not a link, or names nothing yet).
std::string follow_links(std::string path)
{
    for (int depth = 0; depth < 40; depth++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            break;
        std::string link(size_t(st.st_size) + 256, '\0');
        ssize_t n = readlink(path.c_str(), link.data(), link.size());
        if (n < 0 || size_t(n) >= link.size())
            break;
        link.resize(size_t(n));
        size_t slash = path.rfind('/');
        if (link[0] != '/' && slash != std::string::npos)
            link = path.substr(0, slash + 1) + link;
        path = link;
    }
    return path;
}

// Writes a device, a FIFO or whatever else is not a regular file in place;
// it is never removed.
bool write_in_place(const char *path, const std::string &target, const plor_video_bitmap *b)
{
    descriptor fd(open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return fail_errno("cannot create", path);
    if (!write_pixels(fd.get(), b) || !fd.close_checked())
        return fail_errno("cannot write", path);
    return true;
}

// Writes the bitmap as a binary PPM. A regular file, or one that does not
// exist yet, is written to a temporary file beside it that then takes its
// name, so that a failed write leaves whatever was there before (and the
// old file's permissions are kept); anything else is written in place.
// plor-host removes nothing it did not create.
bool write_ppm(const char *path, const plor_video_bitmap *b)
{
    struct stat st;
    bool exists = stat(path, &st) == 0;
    if (!exists && errno != ENOENT)
        return fail_errno("cannot create", path);
    if (exists && !S_ISREG(st.st_mode))
        return write_in_place(path, path, b);
    // The file itself, not a symbolic link to it, is replaced.
    std::string target = follow_links(path);

    temporary_file temp;
    descriptor fd(temp.create(target));
    if (fd.get() < 0) {
        // A file we may write in a directory we may not: write it in place.
        if (exists && (errno == EACCES || errno == EPERM))
            return write_in_place(path, target, b);
        return fail_errno("cannot create", path);
    }
    mode_t mode;
    if (exists) {
        mode = st.st_mode & 07777;
        // Keeping the owner needs privilege; without it the file stays ours.
        bool owner_kept = fchown(fd.get(), st.st_uid, st.st_gid) == 0;
        (void)owner_kept;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd.get(), mode) != 0 || !write_pixels(fd.get(), b) || !fd.close_checked() ||
        !temp.rename_to(target))
        return fail_errno("cannot write", path);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string default_module = default_module_path();
    const char *module_path = default_module.c_str();
    const char *debug = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout, default_module);
            return 0;
        } else if ((a == "--module" || a == "--debug") && i + 1 < argc) {
            (a == "--module" ? module_path : debug) = argv[++i];
        } else if (a.starts_with("--module=")) {
            module_path = argv[i] + 9;
        } else if (a.starts_with("--debug=")) {
            debug = argv[i] + 8;
        } else if (a == "--") {
            i++;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "plor-host: unknown or incomplete option `%s'\n", argv[i]);
            usage(stderr, default_module);
            return exit_usage;
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        usage(stderr, default_module);
        return exit_usage;
    }
    const char *image = argv[i];
    const char *output = argv[i + 1];

    plor_host_set_debug(debug);
    plor_host_module *module = plor_host_module_load(module_path);
    if (!module)
        return fail_with_pending();

    plor_video_bitmap *bitmap = nullptr;
    int status = 0;
    if (plor_host_load_bitmap(image, &bitmap) != PLOR_ERR_NONE || !bitmap) {
        if (plor_errno == PLOR_ERR_NONE)
            plor_error(PLOR_ERR_BAD_FILE_TYPE, "`%s' holds no image", image);
        status = fail_with_pending();
    } else if (!write_ppm(output, bitmap)) {
        status = fail_with_pending();
    }
    plor_video_bitmap_destroy(bitmap);
    plor_host_module_unload(module);
    return status;
}
