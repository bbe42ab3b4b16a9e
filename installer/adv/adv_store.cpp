// Loading the ADV from an installation and storing it back into the tail of
// an existing loader file.
#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/discovery/fs_kind.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"

void (*adv_write_reopen_hook)(const char *path) = nullptr;

namespace {

void report_cannot_write(const std::string &path)
{
    fprintf(stderr, "%s: cannot write auxilliary data (need --update)?\n", path.c_str());
}

// Opens the loader file read-only and checks that it ends with a valid ADV.
// Returns the descriptor with the file's status in *status, or an empty
// descriptor with *result set (after the report).
unique_fd open_verified_loader(const std::string &path, struct stat *status, int *result)
{
    unique_fd fd = open_loader_file(path, O_RDONLY);
    if (!fd.valid() || fstat(fd.get(), status) < 0) {
        perror(path.c_str());
        *result = -1;
        return unique_fd{};
    }
    if (status->st_size < ADV_BLOCK_SIZE) {
        report_cannot_write(path);
        *result = -2;
        return unique_fd{};
    }
    unsigned char scratch[ADV_BLOCK_SIZE];
    read_full(fd.get(), scratch, ADV_BLOCK_SIZE, status->st_size - ADV_BLOCK_SIZE);
    if (adv_verify(scratch) != 0) {
        report_cannot_write(path);
        *result = -2;
        return unique_fd{};
    }
    return fd;
}

// Writes adv_block into the reopened file when it is still the one that was
// verified, at the size it had; then protects it again. 0 or -2.
int write_into_same_file(const std::string &path, int fd, const struct stat &first_status)
{
    int result = 0;
    struct stat status;
    if (fstat(fd, &status) < 0 || status.st_dev != first_status.st_dev ||
        status.st_ino != first_status.st_ino || status.st_size != first_status.st_size) {
        fprintf(stderr, "%s: race condition on write\n", path.c_str());
        result = -2;
    } else {
        // The descriptor writes synchronously (O_SYNC): the ADV is on the
        // disk when write_full returns, without syncing the whole system.
        write_full(fd, adv_block, ADV_BLOCK_SIZE, first_status.st_size - ADV_BLOCK_SIZE);
    }
    set_loader_attributes(fd);
    if (result == -2)
        report_cannot_write(path);
    return result;
}

} // namespace

std::string loader_file_path(const char *directory, const char *file_name)
{
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + file_name;
}

unique_fd open_loader_file(const std::string &path, int flags, mode_t mode)
{
    return unique_fd{open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)};
}

int read_adv_file(const char *directory, const char *file_name)
{
    const std::string path = loader_file_path(directory, file_name);
    unique_fd fd = open_loader_file(path, O_RDONLY);
    if (!fd.valid()) {
        if (errno == ENOENT) {
            adv_init(adv_block);
            return 2;
        }
        perror(path.c_str());
        return -1;
    }

    struct stat status;
    if (fstat(fd.get(), &status) < 0) {
        perror(path.c_str());
        return -1;
    }
    if (status.st_size < ADV_BLOCK_SIZE) {
        adv_init(adv_block);
        return 0;
    }
    read_full(fd.get(), adv_block, ADV_BLOCK_SIZE, status.st_size - ADV_BLOCK_SIZE);
    return adv_verify(adv_block) == 0 ? 0 : 1;
}

int read_adv_from_install(const char *directory, int device_fd, const char **file_name_out)
{
    if (fs_kind == FS_BTRFS) {
        read_full(device_fd, adv_block, ADV_BLOCK_SIZE, BTRFS_ADV_OFFSET);
        return adv_verify(adv_block) == 0 ? 0 : 1;
    }

    const char *name = LOADER_FILE_NAME;
    int result = read_adv_file(directory, name);
    if (result == 2) {
        name = OLD_LOADER_FILE_NAME;
        result = read_adv_file(directory, name);
    }
    if (file_name_out)
        *file_name_out = name;
    return result;
}

int write_adv_file(const char *directory, const char *file_name)
{
    const std::string path = loader_file_path(directory, file_name);

    // The file must exist and already end with a valid ADV; its protection
    // is lifted through the descriptor that verified it.
    struct stat first_status;
    int result = 0;
    {
        unique_fd verified = open_verified_loader(path, &first_status, &result);
        if (!verified.valid())
            return result;
        clear_loader_attributes(verified.get());
    }

    if (adv_write_reopen_hook)
        adv_write_reopen_hook(path.c_str());

    unique_fd fd = open_loader_file(path, O_RDWR | O_SYNC);
    if (!fd.valid()) {
        perror(path.c_str());
        return -1;
    }
    return write_into_same_file(path, fd.get(), first_status);
}
