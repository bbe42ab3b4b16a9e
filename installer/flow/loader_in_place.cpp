// Before an ADV-only change: the loader file must lie where its
// installation recorded it, or the booting loader reads its ADV from other
// sectors and never sees the change (a loader file restored from a backup
// or copied lies elsewhere).
#include "installer/flow/flow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"
#include "installer/patch/patch.h"

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t IMAGE_BYTES = (LOADER_FILE_SECTORS - 2) * SECTOR;

void refuse(const std::string &path, const char *why, const char *directory)
{
    fprintf(stderr, "%s: %s %s; nothing written, run quintaro --install %s\n", program_name,
            path.c_str(), why, directory);
}

// The loader's first sector as the boot sector on the device names it.
uint64_t boot_sector_pointer(int device_fd, const patch_layout &at)
{
    unsigned char boot[SECTOR];
    read_full(device_fd, boot, SECTOR, 0);
    return get_le32(boot + at.boot_lba_low) |
           static_cast<uint64_t>(get_le32(boot + at.boot_lba_high)) << 32;
}

} // namespace

int check_loader_in_place(const char *directory, const char *file_name, int device_fd)
{
    const std::string path = loader_file_path(directory, file_name);
    unique_fd fd = open_loader_file(path, O_RDONLY);
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        perror(path.c_str());
        return 1;
    }
    // A file of another size is no loader the boot starts; the ADV store
    // judges it on its own.
    if (static_cast<uint64_t>(st.st_size) != LOADER_FILE_SECTORS * SECTOR)
        return 0;

    std::vector<unsigned char> image(IMAGE_BYTES);
    read_full(fd.get(), image.data(), IMAGE_BYTES, 0);
    uint64_t recorded[LOADER_FILE_SECTORS];
    patch_layout at;
    int r = recorded_loader_sectors(image.data(), image.size(), recorded, &at);
    if (r < 0)
        return 0; // no loader image: nothing boots from it
    if (r > 0) {
        refuse(path, "does not record where it lies", directory);
        return 1;
    }
    uint64_t map[LOADER_FILE_SECTORS];
    if (map_file_sectors(fd.get(), map, LOADER_FILE_SECTORS) != 0) {
        const std::string why = std::string("cannot be mapped (") + strerror(errno) +
                                "), so the booting loader might not see the change";
        refuse(path, why.c_str(), directory);
        return 1;
    }
    recorded[0] = boot_sector_pointer(device_fd, at);
    if (memcmp(recorded + 1, map + 1, sizeof recorded - sizeof recorded[0]) != 0) {
        refuse(path,
               "has moved since it was installed (the booting loader reads its ADV elsewhere)",
               directory);
        return 1;
    }
    if (recorded[0] != map[0]) {
        refuse(path, "is not the loader the boot sector starts", directory);
        return 1;
    }
    return 0;
}
