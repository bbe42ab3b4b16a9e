/* The partitions of the disk the loader was started from, through the
 * firmware's block I/O. Sectors are the readers' 512 bytes, counted from
 * the partition's start, whatever the device's block size. */
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

enum { PARTS_MAX = 16, BOUNCE = 64 * 1024 };

struct efi_part efi_parts[PARTS_MAX];
int efi_part_count;

static const struct efi_guid partition_info_guid = EFI_PARTITION_INFO_GUID;
/* The extended boot loader partition's GPT type. */
static const struct efi_guid xbootldr_type = {
    0xbc13c2ff, 0x59e6, 0x4262, {0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72}};

static uint8_t *bounce;

static uint32_t node_size(const struct efi_device_path *n)
{
    return n->length[0] | (uint32_t)n->length[1] << 8;
}

static const struct efi_device_path *next_node(const struct efi_device_path *n)
{
    return (const struct efi_device_path *)((const uint8_t *)n + node_size(n));
}

uint32_t efi_path_size(const struct efi_device_path *p)
{
    const struct efi_device_path *n = p;
    while (n->type != DP_END && node_size(n) >= 4)
        n = next_node(n);
    return (uint32_t)((const uint8_t *)n - (const uint8_t *)p) + 4;
}

/* The partition node of a path (the first hard-drive media node), and the
 * length of the path before it (the disk's path); NULL when none. */
static const struct efi_device_path *partition_node(const struct efi_device_path *p,
                                                    uint32_t *disk_len)
{
    for (const struct efi_device_path *n = p; n->type != DP_END && node_size(n) >= 4;
         n = next_node(n))
        if (n->type == DP_MEDIA && n->subtype == DP_MEDIA_HARD_DRIVE && node_size(n) >= 42) {
            *disk_len = (uint32_t)((const uint8_t *)n - (const uint8_t *)p);
            return n;
        }
    return 0;
}

static int is_xbootldr(efi_handle h)
{
    uint8_t *info;
    if (efi_bs->handle_protocol(h, &partition_info_guid, (void **)&info) != EFI_SUCCESS)
        return 0;
    return fs_le32(info + PARTITION_INFO_TYPE) == PARTITION_INFO_GPT &&
           !memcmp(info + PARTITION_INFO_ENTRY, &xbootldr_type, 16);
}

static int part_read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf)
{
    return efi_part_read((struct efi_part *)ctx, sector, count, buf);
}

static void *part_alloc_cb(void *ctx, uint32_t size)
{
    (void)ctx;
    return heap_alloc(size);
}

/* Whether a comes before b: the start partition, the extended boot loader
 * partitions, the others; by partition number within each. */
static int before(const struct efi_part *a, const struct efi_part *b)
{
    return a->kind != b->kind ? a->kind < b->kind : a->number < b->number;
}

/* Keeps the partitions in search order; when the table is full, the last
 * one in that order makes room for one that comes before it (so the start
 * partition is kept on a disk with many partitions). */
static void add_part(efi_handle h, struct efi_block_io *io, struct efi_device_path *path,
                     const struct efi_device_path *node, int start)
{
    struct efi_part p = {h,          io,
                         path,       fs_le32((const uint8_t *)node + 4),
                         PART_OTHER, {part_read_cb, part_alloc_cb, 0, ""}};
    if (start)
        p.kind = PART_START;
    else if (is_xbootldr(h))
        p.kind = PART_XBOOTLDR;
    if (efi_part_count == PARTS_MAX) {
        if (!before(&p, &efi_parts[PARTS_MAX - 1]))
            return;
        efi_part_count--;
    }
    int i = efi_part_count++;
    for (; i > 0 && before(&p, &efi_parts[i - 1]); --i)
        efi_parts[i] = efi_parts[i - 1];
    efi_parts[i] = p;
}

int efi_parts_find(efi_handle device)
{
    struct efi_device_path *start_path;
    uint32_t disk_len, len;
    efi_handle *handles;
    uint64_t count;
    if (efi_bs->handle_protocol(device, &efi_device_path_guid, (void **)&start_path) ||
        !partition_node(start_path, &disk_len) ||
        efi_bs->locate_handle_buffer(EFI_BY_PROTOCOL, &efi_block_io_guid, 0, &count, &handles))
        return 0;
    for (uint64_t i = 0; i < count; ++i) {
        struct efi_block_io *io;
        struct efi_device_path *path;
        const struct efi_device_path *node;
        if (efi_bs->handle_protocol(handles[i], &efi_block_io_guid, (void **)&io) ||
            efi_bs->handle_protocol(handles[i], &efi_device_path_guid, (void **)&path) ||
            !io->media->logical_partition || !io->media->media_present ||
            io->media->block_size < 512 || io->media->block_size > BOUNCE ||
            io->media->block_size & 511 || !(node = partition_node(path, &len)) ||
            len != disk_len || memcmp(path, start_path, len))
            continue;
        add_part(handles[i], io, path, node, handles[i] == device);
    }
    efi_bs->free_pool(handles);
    for (int i = 0; i < efi_part_count; ++i)
        efi_parts[i].disk.ctx = &efi_parts[i];
    return efi_part_count && efi_parts[0].kind == PART_START ? efi_part_count : 0;
}

/* One firmware transfer of whole blocks. */
static int blocks(struct efi_part *p, uint64_t lba, uint64_t bytes, void *buf, int write)
{
    struct efi_block_io *io = p->io;
    efi_status s = write ? io->write_blocks(io, io->media->media_id, lba, bytes, buf)
                         : io->read_blocks(io, io->media->media_id, lba, bytes, buf);
    return s == EFI_SUCCESS ? 0 : FS_E_IO;
}

static int aligned(const struct efi_part *p, const void *buf)
{
    uint32_t a = p->io->media->io_align;
    return a <= 1 || !((uintptr_t)buf & (a - 1));
}

/* Through the bounce buffer: the blocks that hold the bytes, read whole
 * (and written back whole after the change), as many whole blocks at a
 * time as the buffer holds (block sizes need not divide it). */
static int bounced(struct efi_part *p, uint64_t byte, uint64_t len, uint8_t *buf, int write)
{
    uint32_t bs = p->io->media->block_size;
    uint32_t room = BOUNCE / bs * bs;
    if (!bounce && !(bounce = efi_pages(BOUNCE)))
        return FS_E_NOMEM;
    while (len) {
        uint64_t lba = byte / bs;
        uint32_t skip = (uint32_t)(byte - lba * bs);
        uint64_t piece = room - skip < len ? room - skip : len;
        uint64_t span = (skip + piece + bs - 1) / bs * bs;
        if (blocks(p, lba, span, bounce, 0) < 0)
            return FS_E_IO;
        if (write) {
            memcpy(bounce + skip, buf, piece);
            if (blocks(p, lba, span, bounce, 1) < 0)
                return FS_E_IO;
        } else {
            memcpy(buf, bounce + skip, piece);
        }
        byte += piece;
        buf += piece;
        len -= piece;
    }
    return 0;
}

/* The partition's size in 512-byte sectors, kept where byte offsets of
 * its sectors cannot overflow. */
static uint64_t sector_limit(const struct efi_block_io_media *m)
{
    uint64_t per_block = m->block_size / 512, most = UINT64_MAX / 512 / per_block;
    return m->last_block < most ? (m->last_block + 1) * per_block : most * per_block;
}

static int transfer(struct efi_part *p, uint64_t sector, uint32_t count, void *buf, int write)
{
    uint64_t len = (uint64_t)count * 512, limit = sector_limit(p->io->media);
    if (!count)
        return 0;
    if (sector > limit || count > limit - sector)
        return FS_E_IO;
    if (p->io->media->block_size == 512 && aligned(p, buf))
        return blocks(p, sector, len, buf, write);
    return bounced(p, sector * 512, len, (uint8_t *)buf, write);
}

int efi_part_read(struct efi_part *p, uint64_t sector, uint32_t count, void *buf)
{
    return transfer(p, sector, count, buf, 0);
}

int efi_part_write(struct efi_part *p, uint64_t sector, uint32_t count, const void *buf)
{
    int r = transfer(p, sector, count, (void *)buf, 1);
    if (r == 0)
        p->io->flush_blocks(p->io);
    return r;
}

struct efi_part *efi_part_of(const struct fs_volume *v) { return (struct efi_part *)v->disk->ctx; }
