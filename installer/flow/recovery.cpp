// What a run that was cut off (a crash, a power cut) can leave behind, and
// how the next writing run puts it right before it does what was asked.
//
// An install writes the new loader as the temporary file, then the boot
// sector that names the temporary file's first sector, then renames the
// file into place. A temporary file that the boot sector names is the loader
// that boots: the run that wrote it was cut off between its boot-sector
// write and its rename, and the rename is all that is missing. Any other
// temporary file never became the loader and is removed.
#include "installer/flow/flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "images/images.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/discovery/fs_kind.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"
#include "installer/patch/patch.h"

namespace {

constexpr size_t SECTOR_SIZE = 512;
// The boot-sector bytes that the file system keeps (FAT and NTFS parameter
// blocks and names); every other byte of the kit's boot sector is the
// template's, apart from the patched fields.
constexpr size_t KEPT_FIRST = 3;
constexpr size_t KEPT_END = 90;
constexpr size_t SIGNATURE_AT = 510;

const patch_layout &layout()
{
    static patch_layout at;
    static bool found = false;
    if (!found) {
        const char *problem = nullptr;
        if (find_patch_layout(loader_image, loader_image_len, boot_sector_len, &at, &problem) != 0)
            bail_out(problem);
        found = true;
    }
    return at;
}

bool patched_byte(size_t i, const patch_layout &at)
{
    return (i >= at.boot_lba_low && i < at.boot_lba_low + 4) ||
           (i >= at.boot_lba_high && i < at.boot_lba_high + 4) ||
           (i >= at.raid_patch && i < at.raid_patch + 2);
}

// Whether sector 0 carries the kit's boot code (any file system's names and
// parameters, any loader pointer).
bool is_kit_boot_sector(const unsigned char *boot)
{
    const patch_layout &at = layout();
    for (size_t i = 0; i < SIGNATURE_AT; ++i) {
        if (i >= KEPT_FIRST && i < KEPT_END)
            continue;
        if (!patched_byte(i, at) && boot[i] != boot_sector_template[i])
            return false;
    }
    return boot[SIGNATURE_AT] == 0x55 && boot[SIGNATURE_AT + 1] == 0xAA;
}

// The device sector of the loader file's first byte: 0, or -1 with errno.
int first_file_sector(int fd, uint64_t *sector) { return map_file_sectors(fd, sector, 1); }

// Removes a loader file by name, lifting its protection first; silent.
void remove_protected(const std::string &path)
{
    {
        unique_fd fd = open_loader_file(path, O_RDONLY);
        if (fd.valid())
            clear_loader_attributes(fd.get());
    }
    unlink(path.c_str());
}

// Finishes the interrupted install: the temporary file that boots takes the
// loader's name, the older loader file goes, and the directory reaches the
// disk. 0, or 1 after a report.
int finish_interrupted(const char *directory, int temporary_fd, const std::string &temporary)
{
    const std::string loader = loader_file_path(directory, LOADER_FILE_NAME);
    const int moved = move_loader_into_place(temporary, temporary_fd, loader);
    if (moved == -1)
        return 1;
    remove_protected(loader_file_path(directory, OLD_LOADER_FILE_NAME));
    if (sync_directory(directory) != 0 || moved != 0)
        return 1;
    fprintf(stderr,
            "%s: finished the install that was interrupted in %s (the boot sector named %s)\n",
            program_name, directory, TEMPORARY_LOADER_FILE_NAME);
    return 0;
}

} // namespace

int kit_boot_sector_pointer(int device_fd, uint64_t *pointer)
{
    unsigned char boot[SECTOR_SIZE];
    read_full(device_fd, boot, sizeof boot, 0);
    if (!is_kit_boot_sector(boot))
        return -1;
    const patch_layout &at = layout();
    *pointer = get_le32(boot + at.boot_lba_low) |
               static_cast<uint64_t>(get_le32(boot + at.boot_lba_high)) << 32;
    return 0;
}

int boot_sector_names_file(int device_fd, int file_fd)
{
    uint64_t pointer = 0;
    if (kit_boot_sector_pointer(device_fd, &pointer) != 0)
        return -1;
    uint64_t first = 0;
    if (first_file_sector(file_fd, &first) != 0)
        return -1;
    return pointer == first ? 1 : 0;
}

int move_loader_into_place(const std::string &from, int from_fd, const std::string &to)
{
    unique_fd installed = open_loader_file(to, O_RDONLY);
    if (!installed.valid() && errno != ENOENT) {
        perror(to.c_str());
        return -1;
    }
    if (installed.valid())
        clear_loader_attributes(installed.get());
    if (rename(from.c_str(), to.c_str()) != 0) {
        fprintf(stderr, "%s: cannot rename %s to %s: %s\n", program_name, from.c_str(), to.c_str(),
                strerror(errno));
        if (installed.valid())
            set_loader_attributes(installed.get());
        return -1;
    }
    set_loader_attributes(from_fd);
    // The renamed file's directory entry goes to the disk while the replaced
    // file is still open, so before its clusters are freed: FAT writes a
    // renamed file's entry only with the file itself, and a cut after the
    // freed clusters but before the entry would leave the loader's name on
    // free clusters. A cut between the two only leaks the old clusters.
    if (fsync(from_fd) != 0) {
        perror(to.c_str());
        return -2;
    }
    return 0;
}

int sync_directory(const char *directory)
{
    unique_fd dir{open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir.valid()) {
        perror(directory);
        return -1;
    }
    if (fsync(dir.get()) == 0)
        return 0;
    // A file system that cannot sync one directory still syncs itself, and
    // only itself.
    if ((errno == EINVAL || errno == ENOTSUP || errno == ENOSYS) && syncfs(dir.get()) == 0)
        return 0;
    perror(directory);
    return -1;
}

int recover_interrupted_install(const char *directory, int device_fd)
{
    if (fs_kind == FS_BTRFS)
        return recover_btrfs_second_slot(directory, device_fd);
    const std::string temporary = loader_file_path(directory, TEMPORARY_LOADER_FILE_NAME);
    unique_fd fd = open_loader_file(temporary, O_RDONLY);
    if (!fd.valid()) {
        if (errno == ENOENT)
            return 0;
        perror(temporary.c_str());
        return 1;
    }
    struct stat st;
    const bool complete = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_size == static_cast<off_t>(LOADER_FILE_SECTORS * SECTOR_SIZE);
    if (complete && boot_sector_names_file(device_fd, fd.get()) == 1)
        return finish_interrupted(directory, fd.get(), temporary);
    fd = unique_fd{};
    remove_protected(temporary);
    return 0;
}
