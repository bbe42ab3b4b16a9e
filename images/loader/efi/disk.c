/* Reading and writing the partitions volumes.c found, through the
 * firmware's block I/O. Sectors are the readers' 512 bytes, counted from
 * the partition's start, whatever the device's block size. */
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

enum { BOUNCE = 64 * 1024 };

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
    efi_cache_forget(p);
    if (r == 0)
        p->io->flush_blocks(p->io);
    return r;
}
