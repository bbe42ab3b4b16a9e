// Placing the EFI loader on a FAT file system: the directory checked, the
// file written atomically, the removable-media directory made.
#include "installer/efi/efi.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/discovery/fs_kind.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"
#include "installer/patch/patch.h"

namespace {

std::string file_system_name(unsigned long f_type)
{
    switch (fs_kind_for_type(f_type)) {
    case FS_EXT: return "ext2/3/4";
    case FS_BTRFS: return "btrfs";
    case FS_NTFS: return "NTFS or FUSE";
    default: break;
    }
    char text[40];
    snprintf(text, sizeof text, "file system type 0x%lx", f_type);
    return text;
}

// A temporary file that is removed unless it was renamed into place.
class temporary_file {
public:
    explicit temporary_file(std::string path) : path_(std::move(path)) {}
    ~temporary_file()
    {
        if (!kept_)
            unlink(path_.c_str());
    }
    temporary_file(const temporary_file &) = delete;
    temporary_file &operator=(const temporary_file &) = delete;
    const std::string &path() const { return path_; }
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

int fail(const std::string &what)
{
    fprintf(stderr, "%s: %s: %s\n", program_name, what.c_str(), strerror(errno));
    return 1;
}

int sync_directory(const std::string &directory)
{
    unique_fd dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) != 0)
        return -1;
    return 0;
}

} // namespace

int locate_fat_directory(const char *directory, fat_location *where)
{
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(directory, resolved) || stat(resolved, &st) != 0)
        return fail(directory);
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a directory\n", program_name, directory);
        return 1;
    }
    struct statfs fs;
    if (statfs(resolved, &fs) != 0)
        return fail(directory);
    if (fs_kind_for_type(static_cast<unsigned long>(fs.f_type)) != FS_FAT) {
        fprintf(stderr,
                "%s: %s is not on a FAT file system (it is on %s); the EFI loader belongs on the "
                "EFI system partition, which is FAT\n",
                program_name, directory,
                file_system_name(static_cast<unsigned long>(fs.f_type)).c_str());
        return 1;
    }
    where->directory = resolved;
    where->below_root = install_subdirectory(resolved, st.st_dev);
    size_t root_length =
        where->directory.size() - (where->below_root == "/" ? 0 : where->below_root.size());
    where->mount_root = root_length ? where->directory.substr(0, root_length) : "/";
    where->device = st.st_dev;
    return 0;
}

int write_file_atomically(const std::string &directory, const char *name,
                          const std::vector<unsigned char> &bytes)
{
    std::string pattern = directory + "/" + name + ".XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    unique_fd fd(mkostemp(path.data(), O_CLOEXEC));
    if (!fd.valid())
        return fail("cannot create a temporary file in " + directory);
    temporary_file temporary(path.data());
    if (write_all(fd.get(), bytes.data(), bytes.size()) != 0 || fsync(fd.get()) != 0)
        return fail("writing " + temporary.path());
    if (close(fd.release()) != 0)
        return fail("writing " + temporary.path());
    std::string target = directory + "/" + name;
    if (rename(temporary.path().c_str(), target.c_str()) != 0)
        return fail("cannot rename " + temporary.path() + " to " + target);
    temporary.keep();
    // Linux's FAT writes a renamed file's directory entry with the file's
    // inode: syncing only the directory leaves the new entry unwritten and
    // the old one freed. The file first, then the directory.
    unique_fd renamed(open(target.c_str(), O_RDONLY | O_CLOEXEC));
    if (!renamed.valid() || fsync(renamed.get()) != 0)
        return fail("syncing " + target);
    if (sync_directory(directory) != 0)
        return fail("syncing " + directory);
    return 0;
}

std::optional<std::string> make_removable_directory(const fat_location &where)
{
    std::string path = where.mount_root == "/" ? "" : where.mount_root;
    for (const char *level : {"EFI", "BOOT"}) {
        path += "/";
        path += level;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            fail("cannot make " + path);
            return std::nullopt;
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            fail(path);
            return std::nullopt;
        }
        if (!S_ISDIR(st.st_mode) || st.st_dev != where.device) {
            fprintf(stderr, "%s: %s is not a directory of the file system at %s\n", program_name,
                    path.c_str(), where.mount_root.c_str());
            return std::nullopt;
        }
    }
    return path;
}
