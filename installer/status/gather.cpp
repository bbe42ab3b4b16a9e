// Gathering the facts of an installation: the device as quintaro finds it
// (opened read-only), the boot sector, the loader as the boot reads it from
// the device, the loader file's current sector map and the ADV.
#include "installer/status/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "images/images.h"
#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/flow/flow.h"
#include "installer/io/byte_order.h"
#include "installer/io/unique_fd.h"
#include "installer/patch/patch.h"

namespace {

constexpr uint64_t SECTOR = 512;
// How long a status waits for a run of quintaro on the same device.
constexpr int STATUS_LOCK_WAIT_SECONDS = 10;
constexpr int IMAGE_SECTORS = LOADER_FILE_SECTORS - 2;

// Boot-sector parameter fields (FAT parameter block names).
enum {
    BPB_SEC_PER_TRK = 24,
    BPB_NUM_HEADS = 26,
    BPB_HIDD_SEC = 28,
    BOOT_CODE_START = 90,
    BOOT_SIGNATURE_AT = 510,
};

// Positioned read of count bytes: 0, 1 when the file or device ends first,
// -1 on an error.
int read_bytes(int fd, void *buffer, size_t count, uint64_t offset)
{
    size_t done = 0;
    while (done < count) {
        ssize_t n = pread(fd, static_cast<char *>(buffer) + done, count - done,
                          static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            return 1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The embedded loader's layout: where any loader of this kit keeps its
// patched fields. The embedded images are built with a sound layout.
const patch_layout &kit_layout()
{
    static patch_layout layout;
    static bool found = false;
    if (!found) {
        const char *problem = nullptr;
        if (find_patch_layout(loader_image, loader_image_len, boot_sector_len, &layout, &problem) !=
            0) {
            fputs(problem, stderr);
            exit(STATUS_ERROR);
        }
        found = true;
    }
    return layout;
}

std::string bounded_string(const unsigned char *p, size_t size)
{
    size_t n = 0;
    while (n < size && p[n])
        ++n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// The bytes quintaro writes on every file system (the jump and the boot
// code), compared with the template where they are not patched.
bool boot_code_is_kit(const unsigned char *boot, const patch_layout &at)
{
    auto patched = [&](size_t i) {
        return (i >= at.boot_lba_low && i < at.boot_lba_low + 4) ||
               (i >= at.boot_lba_high && i < at.boot_lba_high + 4) ||
               (i >= at.raid_patch && i < at.raid_patch + 2);
    };
    for (size_t i = 0; i < BOOT_SIGNATURE_AT; ++i) {
        if (i >= 3 && i < BOOT_CODE_START)
            continue;
        if (!patched(i) && boot[i] != boot_sector_template[i])
            return false;
    }
    const unsigned char *raid = boot + at.raid_patch;
    return raid[0] == 0xCD && (raid[1] == 0x16 || raid[1] == 0x18);
}

void read_boot_sector(const unsigned char *boot, int kind, boot_sector_facts *b)
{
    const patch_layout &at = kit_layout();
    b->oem_name.assign(reinterpret_cast<const char *>(boot + 3), 8);
    b->oem_kit = b->oem_name == "TARVOKEN";
    b->code_kit = boot_code_is_kit(boot, at);
    b->signature = boot[BOOT_SIGNATURE_AT] == 0x55 && boot[BOOT_SIGNATURE_AT + 1] == 0xAA;
    b->loader_pointer = get_le32(boot + at.boot_lba_low) |
                        static_cast<uint64_t>(get_le32(boot + at.boot_lba_high)) << 32;
    b->heads = get_le16(boot + BPB_NUM_HEADS);
    b->sectors_per_track = get_le16(boot + BPB_SEC_PER_TRK);
    b->partition_start = get_le32(boot + BPB_HIDD_SEC);
    b->raid_bytes[0] = boot[at.raid_patch];
    b->raid_bytes[1] = boot[at.raid_patch + 1];
    // NTFS keeps its own OEM name under the kit's boot code.
    b->is_kit = b->signature && b->code_kit && (b->oem_kit || kind == FS_NTFS);
}

// The loader file: mevrodi.sys, or the older quintaro.sys. -1 after a
// message when one exists but cannot be opened.
int open_loader(const char *directory, status_facts *f, unique_fd *fd)
{
    for (const char *name : {LOADER_FILE_NAME, OLD_LOADER_FILE_NAME}) {
        std::string path = loader_file_path(directory, name);
        *fd = open_loader_file(path, O_RDONLY);
        if (fd->valid()) {
            f->has_loader_file = true;
            f->loader_file = path;
            return 0;
        }
        if (errno != ENOENT) {
            perror(path.c_str());
            return -1;
        }
    }
    return 0;
}

void read_adv_records(adv_facts *a);

// The facts of the loader file open as fd at path: size, sector map, ADV.
int gather_loader_fd(int fd, status_facts *f)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        perror(f->loader_file.c_str());
        return -1;
    }
    f->loader_file_size = static_cast<uint64_t>(st.st_size);

    f->map.assign(LOADER_FILE_SECTORS, 0);
    if (map_file_sectors(fd, f->map.data(), LOADER_FILE_SECTORS) == 0) {
        f->map_ok = true;
    } else {
        f->map_error = strerror(errno);
        f->map.clear();
    }

    unsigned char block[ADV_BLOCK_SIZE];
    if (f->loader_file_size < ADV_BLOCK_SIZE) {
        f->adv.not_read = "the loader file is shorter than the ADV";
        return 0;
    }
    if (read_bytes(fd, block, sizeof block, f->loader_file_size - ADV_BLOCK_SIZE) != 0) {
        perror(f->loader_file.c_str());
        return -1;
    }
    f->adv.read = true;
    f->adv.copy_valid[0] = adv_copy_valid(block);
    f->adv.copy_valid[1] = adv_copy_valid(block + ADV_SIZE);
    memcpy(adv_block, block, sizeof block);
    return 0;
}

int gather_loader_file(const char *directory, status_facts *f)
{
    unique_fd fd;
    if (open_loader(directory, f, &fd) != 0)
        return -1;
    if (!f->has_loader_file) {
        f->adv.not_read = "no loader file";
        return 0;
    }
    return gather_loader_fd(fd.get(), f);
}

// An install cut off between its boot-sector write and its rename: the kit's
// boot sector names the first sector of the temporary file, which is then
// the loader the disk boots and the one judged. -1 after a message.
int gather_interrupted_install(const char *directory, status_facts *f)
{
    if (f->kind == FS_BTRFS || !f->boot.is_kit)
        return 0;
    const std::string path = loader_file_path(directory, TEMPORARY_LOADER_FILE_NAME);
    unique_fd fd = open_loader_file(path, O_RDONLY);
    uint64_t first = 0;
    if (!fd.valid() || map_file_sectors(fd.get(), &first, 1) != 0 ||
        first != f->boot.loader_pointer)
        return 0;
    f->interrupted_install = true;
    f->has_loader_file = true;
    f->loader_file = path;
    f->map_ok = false;
    f->map_error.clear();
    f->adv = adv_facts{};
    if (gather_loader_fd(fd.get(), f) != 0)
        return -1;
    read_adv_records(&f->adv);
    return 0;
}

// The btrfs loader's sectors with its image at device sector first.
void btrfs_map(uint64_t first, status_facts *f)
{
    f->map.assign(LOADER_FILE_SECTORS, 0);
    btrfs_loader_sectors(first, f->map.data());
    f->map_ok = true;
}

// An update cut off while the image at sector 1 was rewritten: the boot
// sector names the second slot, which holds the whole new loader and is
// then the loader judged.
void gather_btrfs_second_slot(status_facts *f)
{
    if (f->kind != FS_BTRFS || !f->boot.is_kit ||
        f->boot.loader_pointer != BTRFS_SECOND_SLOT_SECTOR)
        return;
    f->interrupted_install = true;
    btrfs_map(BTRFS_SECOND_SLOT_SECTOR, f);
}

int gather_btrfs_area(int device_fd, status_facts *f)
{
    btrfs_map(BTRFS_LOADER_SECTOR, f);

    unsigned char block[ADV_BLOCK_SIZE];
    int r = read_bytes(device_fd, block, sizeof block, BTRFS_ADV_OFFSET);
    if (r != 0) {
        if (r < 0)
            perror(f->device.c_str());
        else
            fprintf(stderr, "%s: %s: short read\n", program_name, f->device.c_str());
        return -1;
    }
    f->adv.read = true;
    f->adv.copy_valid[0] = adv_copy_valid(block);
    f->adv.copy_valid[1] = adv_copy_valid(block + ADV_SIZE);
    memcpy(adv_block, block, sizeof block);
    return 0;
}

// The records the loader would use: copy 1 when valid, else copy 2.
void read_adv_records(adv_facts *a)
{
    if (!a->read)
        return;
    const unsigned char *copy = a->copy_valid[0]   ? adv_block
                                : a->copy_valid[1] ? adv_block + ADV_SIZE
                                                   : nullptr;
    if (!copy)
        return;
    size_t len = 0;
    if (const unsigned char *d = adv_find_tag(copy, ADV_TAG_ONCE, &len)) {
        a->has_once = true;
        a->once.assign(reinterpret_cast<const char *>(d), len);
    }
    if (const unsigned char *d = adv_find_tag(copy, ADV_TAG_MENU_SAVE, &len)) {
        a->has_menu_save = true;
        a->menu_save.assign(reinterpret_cast<const char *>(d), len);
    }
    if (const unsigned char *d = adv_find_tag(copy, ADV_TAG_BOOT_COUNT, &len))
        a->boot_counts.assign(reinterpret_cast<const char *>(d), len);
}

int expected_directory(const char *directory, std::string *out)
{
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(directory, resolved) || stat(directory, &st) != 0) {
        perror(directory);
        return -1;
    }
    *out = install_subdirectory(resolved, st.st_dev);
    return 0;
}

void compare_with_map(status_facts *f)
{
    if (!f->map_ok)
        return;
    const std::vector<uint64_t> &patched = f->loader.sectors;
    size_t n = patched.size() < f->map.size() ? patched.size() : f->map.size();
    for (size_t i = 0; i < n; ++i) {
        if (patched[i] != f->map[i]) {
            f->first_difference = static_cast<int>(i);
            return;
        }
    }
}

// Drops what the device's cache holds from earlier reads, so that what
// follows reads what the disk holds now: file data written through the
// file system does not pass through the device's cache.
void forget_cached_sectors(int device_fd) { posix_fadvise(device_fd, 0, 0, POSIX_FADV_DONTNEED); }

} // namespace

int read_device(int device_fd, uint64_t sector, uint32_t count, void *buffer)
{
    // Past what a device offset can hold is past any device's end.
    if (sector > static_cast<uint64_t>(INT64_MAX) / SECTOR - count)
        return 1;
    return read_bytes(device_fd, buffer, static_cast<size_t>(count) * SECTOR, sector * SECTOR);
}

int read_device_loader(int device_fd, uint64_t pointer, device_loader_facts *out)
{
    const patch_layout &at = kit_layout();
    std::vector<unsigned char> image(loader_image_len, 0);
    device_loader_facts &l = *out;
    l = device_loader_facts{};

    // What reading stopped at: a sector past the device's end, or an error.
    auto read = [&](uint64_t sector, uint32_t count, size_t dest) {
        int r = read_device(device_fd, sector, count, image.data() + dest * SECTOR);
        if (r == 1) {
            l.state = LOADER_BEYOND_END;
            l.failed_sector = sector;
        }
        return r;
    };

    l.sectors.push_back(pointer);
    if (int r = read(pointer, 1, 0); r != 0)
        return r < 0 ? -1 : 0;
    const unsigned char *area = image.data() + at.area;
    l.area_signature = get_le32(area + PA_SIGNATURE) == PATCH_AREA_SIGNATURE;
    if (get_le32(area + PA_BOOT_SIGNATURE) != LOADER_BOOT_SIGNATURE) {
        l.state = LOADER_NO_LOADER;
        return 0;
    }

    // The extents in table order, each right after the one before; a slot
    // always lies in a sector already read.
    size_t dest = 1;
    uint32_t left = IMAGE_SECTORS - 1;
    for (size_t k = 0; k < at.extent_slots; ++k) {
        const unsigned char *slot = image.data() + at.extents + k * SECTOR_EXTENT_SIZE;
        uint16_t count = get_le16(slot + 8);
        if (count == 0)
            break;
        if (count > left) {
            l.state = LOADER_BAD_EXTENTS;
            return 0;
        }
        uint64_t first = get_le64(slot);
        if (int r = read(first, count, dest); r != 0)
            return r < 0 ? -1 : 0;
        for (uint32_t i = 0; i < count; ++i)
            l.sectors.push_back(first + i);
        dest += count;
        left -= count;
    }
    if (left != 0) {
        l.state = LOADER_BAD_EXTENTS;
        return 0;
    }
    l.extents_complete = true;
    l.sectors.push_back(get_le64(image.data() + at.adv_sectors));
    l.sectors.push_back(get_le64(image.data() + at.adv_sectors + 8));
    l.directory = bounded_string(image.data() + at.directory, at.directory_size);
    l.subvolume = bounded_string(image.data() + at.subvolume, at.subvolume_size);

    uint32_t sum = 0;
    for (size_t w = 0; w < loader_image_len / 4; ++w)
        sum += get_le32(image.data() + 4 * w);
    l.checksum = get_le32(area + PA_IMAGE_WORDS) == loader_image_len / 4 &&
                 sum == get_le32(area + PA_SIGNATURE);
    l.state = l.checksum ? LOADER_OK : LOADER_BAD_CHECKSUM;
    return 0;
}

int gather_status(const char *directory, status_facts *f)
{
    f->directory = directory;
    const char *name = nullptr;
    unique_fd device{open_device_read_only(directory, nullptr, &name)};
    if (!device.valid())
        return STATUS_ERROR;
    f->kind = fs_kind;
    f->device = name;
    // A run of quintaro replaces the installation under its exclusive lock:
    // read beside it, not in the middle of it.
    lock_device_shared(device.get(), directory, name, STATUS_LOCK_WAIT_SECONDS);
    forget_cached_sectors(device.get());

    if (expected_directory(directory, &f->expected_directory) != 0)
        return STATUS_ERROR;
    int r =
        f->kind == FS_BTRFS ? gather_btrfs_area(device.get(), f) : gather_loader_file(directory, f);
    if (r != 0)
        return STATUS_ERROR;
    read_adv_records(&f->adv);

    unsigned char boot[SECTOR];
    if (read_device(device.get(), 0, 1, boot) != 0) {
        fprintf(stderr, "%s: cannot read the boot sector of %s\n", program_name, name);
        return STATUS_ERROR;
    }
    read_boot_sector(boot, f->kind, &f->boot);
    f->boot.device_start = device_partition_start(device.get());
    if (gather_interrupted_install(directory, f) != 0)
        return STATUS_ERROR;
    gather_btrfs_second_slot(f);

    if (read_device_loader(device.get(), f->boot.loader_pointer, &f->loader) != 0) {
        fprintf(stderr, "%s: cannot read %s: %s\n", program_name, name, strerror(errno));
        return STATUS_ERROR;
    }
    compare_with_map(f);
    scan_entries(device.get(), f->loader.subvolume, f->adv, &f->entries);
    return STATUS_BOOTS;
}
