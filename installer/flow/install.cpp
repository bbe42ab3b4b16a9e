// The install and update driver: write the loader (a file in the directory,
// or the free area at the start of a btrfs device), have it patched with its
// own sector map, and put the matching boot sector on the partition.
//
// On ext, FAT and NTFS the new loader file is written under a temporary name
// beside the installed one and takes the installed one's name only once the
// boot sector that points at it is on the device. Until then the previous
// installation (loader file and boot sector) stays as it was, and any
// failure removes the temporary file again.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

constexpr size_t SECTOR_SIZE = 512;

// The new loader file while it has its temporary name. Every way out of the
// run before it is renamed into place removes it: the driver's returns, and
// (through atexit) a failed transfer or patch that ends the run on the spot.
struct temporary_loader {
    std::string path;
    std::string directory;
    unique_fd fd;
};
temporary_loader pending;

void discard_temporary_loader()
{
    if (pending.path.empty())
        return;
    pending.fd = unique_fd{};
    unlink(pending.path.c_str());
    pending.path.clear();
}

// Removes the temporary loader file on the driver's own returns.
struct discard_on_return {
    ~discard_on_return() { discard_temporary_loader(); }
};

// Removes a loader file by name, lifting its protection first; silent. A
// symbolic link under the name is removed itself.
void remove_loader_file(const std::string &path)
{
    {
        unique_fd fd = open_loader_file(path, O_RDONLY);
        if (fd.valid())
            clear_loader_attributes(fd.get());
    }
    unlink(path.c_str());
}

// The installed loader file must be one that can be replaced: absent, or a
// file that opens (not a symbolic link). 0, or -1 after a report.
int check_existing_loader(const std::string &path)
{
    unique_fd fd = open_loader_file(path, O_RDONLY);
    if (fd.valid() || errno == ENOENT)
        return 0;
    perror(path.c_str());
    return -1;
}

// Creates the temporary loader file (a stale one from a run that was cut
// off is removed first) and makes it the pending one. 0, or 1 after a
// report.
int create_temporary_loader(const char *directory)
{
    static bool discard_registered = false;
    if (!discard_registered) {
        atexit(discard_temporary_loader);
        discard_registered = true;
    }
    const std::string path = loader_file_path(directory, TEMPORARY_LOADER_FILE_NAME);
    remove_loader_file(path);
    unique_fd fd = open_loader_file(path, O_WRONLY | O_CREAT | O_EXCL | O_SYNC, 0444);
    if (!fd.valid()) {
        perror(path.c_str());
        return 1;
    }
    pending.path = path;
    pending.directory = directory;
    pending.fd = std::move(fd);
    return 0;
}

// Writes the loader image and the ADV into the pending file, makes sure they
// are on the disk, has the image patched with the file's own sector map and
// writes the patched bytes back. 0, or 1 after a report.
int fill_temporary_loader(const char *directory, int device_fd, struct stat *file_status)
{
    const int fd = pending.fd.get();
    // First the whole file, so that it has its final size and its blocks
    // exist; then the leading bytes that the patch changed.
    write_full(fd, loader_image, loader_image_len, 0);
    write_full(fd, adv_block, ADV_BLOCK_SIZE, static_cast<int64_t>(loader_image_len));
    if (fsync(fd) != 0) {
        perror(pending.path.c_str());
        return 1;
    }
    int patched = prepare_and_patch_loader(fd, directory, device_fd);
    if (patched < 0 || static_cast<size_t>(patched) > loader_image_len) {
        fprintf(stderr, "%s: cannot patch the loader image\n", program_name);
        return 1;
    }
    write_full(fd, loader_image, static_cast<uint64_t>(patched), 0);
    if (fsync(fd) != 0) {
        perror(pending.path.c_str());
        return 1;
    }
    if (fstat(fd, file_status) != 0) {
        perror(pending.path.c_str());
        return 1;
    }
    return 0;
}

// Gives the pending file the loader's name: the installed file's protection
// is lifted, the new file renamed over it and protected. 0; -1 after a
// report when the installed file is still there, protected and unchanged;
// -2 after a report when the new file took the name but was not synced.
int rename_into_place(const std::string &loader_path)
{
    int moved = move_loader_into_place(pending.path, pending.fd.get(), loader_path);
    if (moved == -1)
        return -1;
    pending.path.clear();
    pending.fd = unique_fd{};
    return moved;
}

// The boot sector has been written for the pending file: the file takes the
// loader's name and the older loader file goes. When the rename fails, the
// boot sector that was there before goes back, so that the previous
// installation is whole again. 0 or 1.
int finish_loader_file(int device_fd, const unsigned char *previous_boot_sector)
{
    const std::string loader_path = loader_file_path(pending.directory.c_str(), LOADER_FILE_NAME);
    const std::string old_path = loader_file_path(pending.directory.c_str(), OLD_LOADER_FILE_NAME);
    const std::string directory = pending.directory;
    const int renamed = rename_into_place(loader_path);
    if (renamed == -1) {
        write_full(device_fd, previous_boot_sector, SECTOR_SIZE, 0);
        return 1;
    }
    remove_loader_file(old_path);
    if (sync_directory(directory.c_str()) != 0 || renamed != 0) {
        fprintf(stderr,
                "%s: the new loader is installed, but its name may not be on the disk yet\n",
                program_name);
        return 1;
    }
    return 0;
}

} // namespace

int write_loader_file(const char *directory, int device_fd, struct stat *file_status)
{
    const std::string loader_path = loader_file_path(directory, LOADER_FILE_NAME);
    // The directory must open as one before anything is written. The loader
    // is still written by name below, so a file system mounted over the
    // directory meanwhile is caught by the device-number check before the
    // boot sector is written, not here.
    unique_fd dir_fd{open(directory, O_RDONLY | O_DIRECTORY)};
    if (!dir_fd.valid()) {
        perror(directory);
        return 1;
    }
    if (check_existing_loader(loader_path) != 0)
        return 1;
    if (create_temporary_loader(directory) != 0)
        return 1;
    return fill_temporary_loader(directory, device_fd, file_status);
}

int install_or_update(const char *directory, int install_mode)
{
    struct stat dir_status {};
    const char *device_name = nullptr;
    unique_fd device{open_device(directory, &dir_status, &device_name)};
    if (!device.valid())
        return 1;
    // From before the ADV is read until the installation is complete.
    lock_device(device.get(), directory, device_name);
    if (recover_interrupted_install(directory, device.get()) != 0)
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

    discard_on_return discard;
    struct stat file_status {};
    int written = (fs_kind == FS_BTRFS) ? write_loader_btrfs(directory, device.get(), &file_status)
                                        : write_loader_file(directory, device.get(), &file_status);
    if (written != 0)
        return 1;

    // The boot sector goes only onto the device that received the loader.
    if (file_status.st_dev != dir_status.st_dev) {
        fprintf(stderr, "%s: file system changed under us - aborting!\n", program_name);
        return 1;
    }

    // What reaches the disk in which order, so that a power cut at any
    // moment leaves a disk that starts a whole loader, the old one or the
    // new one:
    // 1. The new loader's data and its patched sectors: the temporary file
    //    is written with O_SYNC and fsynced after each of its two writes in
    //    fill_temporary_loader (on btrfs the device's own O_SYNC writes into
    //    the second slot), before the boot sector names it.
    // 2. The boot sector, in one sector write through the device opened
    //    with O_SYNC: on the disk when write_full returns, before the rename.
    // 3. The rename: the renamed file is synced in move_loader_into_place
    //    (FAT keeps its directory entry with the file) before the older
    //    loader file is removed, and the directory is synced in
    //    finish_loader_file before the run reports success. A cut before
    //    that leaves the temporary file that the boot sector names; the next
    //    run finishes the rename (recover_interrupted_install). On btrfs
    //    the image at sector 1 is rewritten and the boot sector pointed
    //    back at it instead (finish_btrfs_loader).
    // Only the descriptors involved are synced, never the whole system.
    unsigned char previous_boot_sector[SECTOR_SIZE];
    read_full(device.get(), previous_boot_sector, sizeof previous_boot_sector, 0);
    int result = check_and_write_boot_sector(device.get(), device_name);
    if (result == 0)
        result = fs_kind == FS_BTRFS ? finish_btrfs_loader(device.get(), device_name)
                                     : finish_loader_file(device.get(), previous_boot_sector);
    return result;
}
