// The loader file's sector map: where each 512-byte sector of the file lies
// on the device, by the extent map (FIEMAP) or, failing that, by the
// per-block map (FIGETBSZ + FIBMAP).
#include "installer/patch/patch.h"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "installer/io/byte_order.h"

namespace {

constexpr uint64_t SECTOR = 512;

// Extent flags that make the extent map unusable for raw sector reads.
constexpr uint32_t UNUSABLE_EXTENT_FLAGS = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                           FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_ENCRYPTED |
                                           FIEMAP_EXTENT_UNWRITTEN;
static_assert(UNUSABLE_EXTENT_FLAGS == 0x88E);

// Layout of the request and of one returned extent slot.
constexpr size_t FIEMAP_HEADER_SIZE = 32;
constexpr size_t FIEMAP_EXTENT_SIZE = 56;
static_assert(sizeof(struct fiemap) == FIEMAP_HEADER_SIZE);
static_assert(sizeof(struct fiemap_extent) == FIEMAP_EXTENT_SIZE);

// Places one returned extent into the list. Returns 0, or -1 when the extent
// cannot be used.
int place_extent(const unsigned char *slot, uint64_t *sectors, int count)
{
    uint64_t logical = get_le64(slot + 0);
    uint64_t physical = get_le64(slot + 8);
    uint64_t length = get_le64(slot + 16);
    uint32_t flags = get_le32(slot + 40);

    if (flags & FIEMAP_EXTENT_LAST) {
        // The file's end need not fill its last sector.
        if (length > UINT64_MAX - (SECTOR - 1))
            return -1;
        length = (length + SECTOR - 1) / SECTOR * SECTOR;
    }
    if (logical % SECTOR || physical % SECTOR || length % SECTOR)
        return -1;
    if (flags & UNUSABLE_EXTENT_FLAGS)
        return -1;

    uint64_t first = logical / SECTOR;
    for (uint64_t k = 0; k < length / SECTOR; ++k) {
        uint64_t i = first + k;
        if (i >= static_cast<uint64_t>(count))
            break;
        sectors[i] = physical / SECTOR + k;
    }
    return 0;
}

bool has_unplaced_sector(const uint64_t *sectors, int count)
{
    for (int i = 0; i < count; ++i) {
        if (sectors[i] == 0)
            return true;
    }
    return false;
}

int fibmap_file_sectors(int fd, uint64_t *sectors, int count)
{
    int block_size = 0;
    if (ioctl(fd, FIGETBSZ, &block_size) < 0)
        return -1;
    if (block_size < static_cast<int>(SECTOR) || block_size % SECTOR) {
        errno = EINVAL;
        return -1;
    }
    int per_block = block_size / static_cast<int>(SECTOR);

    int filled = 0;
    for (int b = 0; filled < count; ++b) {
        int block = b;
        if (ioctl(fd, FIBMAP, &block) < 0)
            return -1;
        // Block 0 never holds file data; FIBMAP reports a hole or an
        // unwritten block that way.
        if (block <= 0) {
            errno = ENODATA;
            return -1;
        }
        uint64_t base = static_cast<uint64_t>(static_cast<uint32_t>(block)) * per_block;
        for (int k = 0; k < per_block && filled < count; ++k)
            sectors[filled++] = base + static_cast<uint64_t>(k);
    }
    return 0;
}

} // namespace

int fiemap_file_sectors(int fd, uint64_t *sectors, int count)
{
    if (count <= 0 || !sectors) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0)
        return -1;

    std::vector<unsigned char> request(FIEMAP_HEADER_SIZE +
                                       FIEMAP_EXTENT_SIZE * static_cast<size_t>(count));
    uint64_t wanted = static_cast<uint64_t>(count) * SECTOR;
    uint64_t file_size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    put_le64(&request[0], 0);
    put_le64(&request[8], file_size < wanted ? file_size : wanted);
    put_le32(&request[16], FIEMAP_FLAG_SYNC);
    put_le32(&request[20], 0);
    put_le32(&request[24], static_cast<uint32_t>(count));
    put_le32(&request[28], 0);
    if (ioctl(fd, FS_IOC_FIEMAP, request.data()) != 0)
        return -1;

    memset(sectors, 0, sizeof *sectors * static_cast<size_t>(count));
    uint32_t mapped = get_le32(&request[20]);
    if (mapped > static_cast<uint32_t>(count))
        return -1; // more than the slots we gave: not trustworthy
    const unsigned char *extents = request.data() + FIEMAP_HEADER_SIZE;
    if (mapped == 0 ||
        !(get_le32(extents + FIEMAP_EXTENT_SIZE * (mapped - 1) + 40) & FIEMAP_EXTENT_LAST))
        return -1;
    for (uint32_t e = 0; e < mapped; ++e) {
        if (place_extent(extents + FIEMAP_EXTENT_SIZE * e, sectors, count) != 0)
            return -1;
    }
    return 0;
}

int map_file_sectors(int fd, uint64_t *sectors, int count)
{
    if (count <= 0 || !sectors) {
        errno = EINVAL;
        return -1;
    }
    if (fiemap_file_sectors(fd, sectors, count) == 0 && !has_unplaced_sector(sectors, count))
        return 0;
    return fibmap_file_sectors(fd, sectors, count);
}
