#include "images/loader/bios/disk.h"

#include "images/loader/bios/bios.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"

extern uint16_t max_per_read; /* patch area: 127, or 1 with --stupid */

static struct boot_info disk;

void disk_init(const struct boot_info *info) { disk = *info; }

static uint32_t per_call(void)
{
    uint32_t n = max_per_read;
    return n >= 1 && n <= BOUNCE_SECTORS ? n : BOUNCE_SECTORS;
}

static void disk_reset(const struct boot_info *d)
{
    struct bios_regs r = {0};
    r.edx = d->drive;
    bios_int(0x13, &r);
}

/* One BIOS transfer of at most count sectors between the bounce buffer
 * and absolute sector lba of drive d. Returns the sectors done, 0 on
 * failure. */
static uint32_t transfer_once(const struct boot_info *d, uint64_t lba, uint32_t count, int write)
{
    struct bios_regs r = {0};
    if (d->lba) {
        uint8_t *p = LOW_SCRATCH;
        memset(p, 0, 16);
        p[0] = 16;
        p[2] = (uint8_t)count;
        p[6] = (uint8_t)((uint32_t)BOUNCE >> 4);
        p[7] = (uint8_t)((uint32_t)BOUNCE >> 12);
        for (int i = 0; i < 8; ++i)
            p[8 + i] = (uint8_t)(lba >> (8 * i));
        r.eax = write ? 0x4300 : 0x4200;
        r.edx = d->drive;
        r.esi = (uint32_t)LOW_SCRATCH;
        bios_int(0x13, &r);
        if (r.eflags & EFLAGS_CF)
            return 0;
        uint32_t done = p[2];
        return done && done <= count ? done : count;
    }
    /* CHS: up to the end of the track, one request. */
    if (lba >> 32 || !d->spt || !d->heads)
        return 0;
    uint32_t l = (uint32_t)lba;
    uint32_t sector = l % d->spt;
    uint32_t track = l / d->spt;
    uint32_t head = track % d->heads, cylinder = track / d->heads;
    if (cylinder > 1023)
        return 0;
    if (count > d->spt - sector)
        count = d->spt - sector;
    r.eax = (write ? 0x0300u : 0x0200u) | count;
    r.ecx = (cylinder & 0xff) << 8 | (cylinder >> 2 & 0xc0) | (sector + 1);
    r.edx = head << 8 | d->drive;
    r.es = (uint16_t)((uint32_t)BOUNCE >> 4);
    r.ebx = 0;
    bios_int(0x13, &r);
    return r.eflags & EFLAGS_CF ? 0 : count;
}

static uint32_t transfer(const struct boot_info *d, uint64_t lba, uint32_t count, int write)
{
    for (int tries = 0; tries < 3; ++tries) {
        uint32_t done = transfer_once(d, lba, count, write);
        if (done)
            return done;
        disk_reset(d);
    }
    return 0;
}

int disk_read_sector(const struct boot_info *d, uint64_t lba, void *buf)
{
    if (!transfer(d, lba, 1, 0))
        return FS_E_IO;
    memcpy(buf, BOUNCE, 512);
    return 0;
}

int disk_read(uint64_t sector, uint32_t count, void *buf)
{
    uint8_t *out = (uint8_t *)buf;
    while (count) {
        uint32_t n = count < per_call() ? count : per_call();
        n = transfer(&disk, sector + disk.part_start, n, 0);
        if (!n)
            return FS_E_IO;
        memcpy(out, BOUNCE, n * 512);
        out += n * 512;
        sector += n;
        count -= n;
    }
    return 0;
}

int disk_write(uint64_t sector, uint32_t count, const void *buf)
{
    const uint8_t *in = (const uint8_t *)buf;
    while (count) {
        uint32_t n = count < per_call() ? count : per_call();
        memcpy(BOUNCE, in, n * 512);
        n = transfer(&disk, sector + disk.part_start, n, 1);
        if (!n)
            return FS_E_IO;
        in += n * 512;
        sector += n;
        count -= n;
    }
    return 0;
}

/* The ADV is on the partition the loader was installed on. */
int firmware_adv_read(uint64_t sector, uint32_t count, void *buf)
    __attribute__((alias("disk_read")));
int firmware_adv_write(uint64_t sector, uint32_t count, const void *buf)
    __attribute__((alias("disk_write")));

static int fs_read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf)
{
    (void)ctx;
    return disk_read(sector, count, buf);
}

static void *fs_alloc_cb(void *ctx, uint32_t size)
{
    (void)ctx;
    return heap_alloc(size);
}

struct fs_disk *disk_fs(const char *subvolume)
{
    static struct fs_disk d = {fs_read_cb, fs_alloc_cb, 0, 0};
    d.subvolume = subvolume;
    return &d;
}
