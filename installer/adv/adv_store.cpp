// Loading the ADV from an installation and storing it back into the tail of
// an existing loader file.
#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/discovery/fs_kind.h"
#include "installer/io/io.h"

void (*adv_write_reopen_hook)(const char *path) = nullptr;

namespace {

void report_cannot_write(const char *path)
{
    fprintf(stderr, "%s: cannot write auxilliary data (need --update)?\n", path);
}

}  // namespace

char *loader_file_path(const char *directory, const char *file_name)
{
    size_t length = strlen(directory);
    const char *separator = (length > 0 && directory[length - 1] == '/') ? "" : "/";
    char *path = nullptr;
    if (asprintf(&path, "%s%s%s", directory, separator, file_name) < 0)
        return nullptr;
    return path;
}

int read_adv_file(const char *directory, const char *file_name)
{
    char *path = loader_file_path(directory, file_name);
    if (!path) {
        perror(program_name);
        return -1;
    }

    int result;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            adv_init(adv_block);
            result = 2;
        } else {
            perror(path);
            result = -1;
        }
        free(path);
        return result;
    }

    struct stat status;
    if (fstat(fd, &status) < 0) {
        perror(path);
        result = -1;
    } else if (status.st_size < ADV_BLOCK_SIZE) {
        adv_init(adv_block);
        result = 0;
    } else {
        read_full(fd, adv_block, ADV_BLOCK_SIZE, status.st_size - ADV_BLOCK_SIZE);
        result = adv_verify(adv_block) == 0 ? 0 : 1;
    }

    close(fd);
    free(path);
    return result;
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
    char *path = loader_file_path(directory, file_name);
    if (!path) {
        perror(program_name);
        return -1;
    }

    // The file must exist and already end with a valid ADV.
    struct stat first_status;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &first_status) < 0) {
        perror(path);
        if (fd >= 0)
            close(fd);
        free(path);
        return -1;
    }
    if (first_status.st_size < ADV_BLOCK_SIZE) {
        report_cannot_write(path);
        close(fd);
        free(path);
        return -2;
    }
    unsigned char scratch[ADV_BLOCK_SIZE];
    read_full(fd, scratch, ADV_BLOCK_SIZE, first_status.st_size - ADV_BLOCK_SIZE);
    if (adv_verify(scratch) != 0) {
        report_cannot_write(path);
        close(fd);
        free(path);
        return -2;
    }

    clear_loader_attributes(fd);
    close(fd);

    if (adv_write_reopen_hook)
        adv_write_reopen_hook(path);

    fd = open(path, O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        free(path);
        return -1;
    }

    // Write only into the very file that was verified, at the size it had.
    int result;
    struct stat status;
    if (fstat(fd, &status) < 0 || status.st_dev != first_status.st_dev ||
        status.st_ino != first_status.st_ino || status.st_size != first_status.st_size) {
        fprintf(stderr, "%s: race condition on write\n", path);
        result = -2;
    } else {
        write_full(fd, adv_block, ADV_BLOCK_SIZE, first_status.st_size - ADV_BLOCK_SIZE);
        result = 0;
    }

    sync();
    set_loader_attributes(fd);
    if (result == -2)
        report_cannot_write(path);

    close(fd);
    free(path);
    return result;
}
