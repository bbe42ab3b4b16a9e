// The install and update driver: write the loader (a file in the directory,
// or the free area at the start of a btrfs device), have it patched with its
// own sector map, and put the matching boot sector on the partition.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "images/images.h"
#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/flow/flow.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"
#include "installer/patch/patch.h"

namespace {

// Device byte offset of the loader image in the btrfs layout (the ADV's is
// BTRFS_ADV_OFFSET).
constexpr int64_t BTRFS_IMAGE_OFFSET = 512;

// The loader files are opened without following a symbolic link: a link
// planted under the loader's name must not make us change, truncate or
// protect a file somewhere else.
constexpr int LOADER_OPEN_FLAGS = O_NOFOLLOW;

// Lifts the protection of an existing loader file so that it can be
// truncated. 0 when the file is writable now or does not exist.
int unprotect_existing_loader(const std::string &path)
{
    unique_fd fd{open(path.c_str(), O_RDONLY | LOADER_OPEN_FLAGS)};
    if (!fd.valid()) {
        if (errno == ENOENT)
            return 0;
        perror(path.c_str());
        return -1;
    }
    clear_loader_attributes(fd.get());
    return 0;
}

// Removes the older loader file, silently; called only once the new loader
// file is complete.
void remove_old_loader(const std::string &path)
{
    {
        unique_fd fd{open(path.c_str(), O_RDONLY | LOADER_OPEN_FLAGS)};
        if (!fd.valid())
            return;
        clear_loader_attributes(fd.get());
    }
    unlink(path.c_str());
}

// Writes the loader image and the ADV into the open loader file, has it
// patched with its own sector map and writes the patched bytes back, then
// protects the file and takes its status. 0, or 1 after a report.
int fill_loader_file(int fd, const char *directory, const std::string &loader_path,
                     int device_fd, struct stat *file_status)
{
    // First the whole file, so that it has its final size and its blocks
    // exist; then the leading bytes that the patch changed.
    write_full(fd, loader_image, loader_image_len, 0);
    write_full(fd, adv_block, ADV_BLOCK_SIZE, static_cast<int64_t>(loader_image_len));
    int patched = prepare_and_patch_loader(fd, directory, device_fd);
    if (patched < 0 || static_cast<size_t>(patched) > loader_image_len) {
        fprintf(stderr, "%s: cannot patch the loader image\n", program_name);
        return 1;
    }
    write_full(fd, loader_image, static_cast<uint64_t>(patched), 0);
    set_loader_attributes(fd);

    if (fstat(fd, file_status) != 0) {
        perror(loader_path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int write_loader_file(const char *directory, int device_fd, struct stat *file_status)
{
    const std::string loader_path = loader_file_path(directory, LOADER_FILE_NAME);
    const std::string old_path = loader_file_path(directory, OLD_LOADER_FILE_NAME);
    {
        // The directory must open as one before anything is written. The
        // loader is still opened by name below, so a file system mounted
        // over the directory meanwhile is caught by the device-number check
        // before the boot sector is written, not here.
        unique_fd dir_fd{open(directory, O_RDONLY | O_DIRECTORY)};
        if (!dir_fd.valid()) {
            perror(directory);
            return 1;
        }
        if (unprotect_existing_loader(loader_path) != 0)
            return 1;
        unique_fd fd{open(loader_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | LOADER_OPEN_FLAGS,
                          0444)};
        if (!fd.valid()) {
            perror(loader_path.c_str());
            return 1;
        }
        if (fill_loader_file(fd.get(), directory, loader_path, device_fd, file_status) != 0)
            return 1;
    }
    remove_old_loader(old_path);
    return 0;
}

int write_loader_btrfs(const char *directory, int device_fd, struct stat *file_status)
{
    // The whole image is written below, so the count is not needed.
    prepare_and_patch_loader(-1, directory, device_fd);
    write_full(device_fd, loader_image, loader_image_len, BTRFS_IMAGE_OFFSET);
    write_full(device_fd, adv_block, ADV_BLOCK_SIZE, BTRFS_ADV_OFFSET);
    if (stat(directory, file_status) != 0) {
        perror(directory);
        return 1;
    }
    return 0;
}

int install_or_update(const char *directory, int install_mode)
{
    struct stat dir_status {};
    const char *device_name = nullptr;
    unique_fd device{open_device(directory, &dir_status, &device_name)};
    if (!device.valid())
        return 1;

    if (install_mode == 1 && !has_previous_boot_sector(device.get())) {
        fprintf(stderr, "%s: no previous tarvoken boot sector found\n", program_name);
        return 1;
    }

    if (install_options.reset_adv)
        adv_init(adv_block);
    else if (read_adv_from_install(directory, device.get(), nullptr) < 0)
        return 1;
    if (apply_adv_options() < 0)
        return 1;

    struct stat file_status {};
    int written = (fs_kind == FS_BTRFS)
                      ? write_loader_btrfs(directory, device.get(), &file_status)
                      : write_loader_file(directory, device.get(), &file_status);
    if (written != 0)
        return 1;

    // The boot sector goes only onto the device that received the loader.
    if (file_status.st_dev != dir_status.st_dev) {
        fprintf(stderr, "%s: file system changed under us - aborting!\n", program_name);
        return 1;
    }

    sync();
    int result = check_and_write_boot_sector(device.get(), device_name);
    device = unique_fd{};
    sync();
    return result;
}
