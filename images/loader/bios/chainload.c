/* Handing over to another system's boot code: the entries with a chainload
 * line ("hdN [P]", see entry_chainload_target), the BIOS's hand_over_load
 * and hand_over_start. */
#include "images/loader/core/firmware.h"
#include "images/entries/entries.h"
#include "images/loader/bios/bios.h"
#include "images/loader/core/console.h"
#include "images/loader/bios/disk.h"
#include "images/loader/core/mem.h"

#define BOOT_SECTOR ((uint8_t *)0x7c00)
#define MBR_COPY ((uint8_t *)0x600)                  /* where a master boot record runs */
#define BIOS_DISK_COUNT (*(volatile uint8_t *)0x475) /* hard disks the BIOS found */

enum { TABLE = 446, SIGNATURE = 510 };

/* The boot sector is read to its place at once: nothing else uses it
 * while the loader runs. */
static struct {
    uint8_t mbr[512];
    struct boot_info disk; /* part_start unused */
    uint16_t entry;        /* the partition's entry in MBR_COPY, 0 for a whole disk */
} chain;

/* How the drive is read: extended reads, else CHS in the geometry the BIOS
 * reports. -1 when the BIOS knows neither. */
static int drive_info(uint8_t drive)
{
    struct boot_info *d = &chain.disk;
    struct bios_regs r = {0};
    d->drive = drive;
    r.eax = 0x4100;
    r.ebx = 0x55aa;
    r.edx = drive;
    bios_int(0x13, &r);
    d->lba = !(r.eflags & EFLAGS_CF) && (r.ebx & 0xffff) == 0xaa55 && (r.ecx & 1);
    if (d->lba)
        return 0;
    r.eax = 0x0800; /* ES:DI still 0:0, as some BIOSes want */
    r.edx = drive;
    bios_int(0x13, &r);
    d->spt = r.ecx & 0x3f;
    d->heads = (uint16_t)((r.edx >> 8 & 0xff) + 1);
    return r.eflags & EFLAGS_CF || !d->spt ? -1 : 0;
}

const struct boot_info *chain_drive(uint8_t drive)
{
    return drive_info(drive) < 0 ? 0 : &chain.disk;
}

static int is_signed(const uint8_t *sector) { return fs_le16(sector + SIGNATURE) == 0xaa55; }

/* Reads the boot sector the value names: the first sector of BIOS disk N
 * (drive 0x80 + N), or the first sector of partition P (1-4) of that
 * disk's partition table, and checks its 0x55AA signature. */
int hand_over_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e)
{
    (void)v;
    (void)prefix;
    const char *value = e->chainload;
    int part, n = entry_chainload_target(value, &part);
    uint32_t lba = 0;
    const char *why = "no such disk";
    if (n < 0 || n >= BIOS_DISK_COUNT || drive_info((uint8_t)(0x80 + n)) < 0)
        goto refuse;
    why = "disk error";
    if (disk_read_sector(&chain.disk, 0, chain.mbr) < 0)
        goto refuse;
    chain.entry = 0;
    if (part) {
        const uint8_t *e = chain.mbr + TABLE + 16 * (part - 1);
        why = "no partition table";
        if (!is_signed(chain.mbr))
            goto refuse;
        why = "the partition is empty";
        if (!e[4])
            goto refuse;
        lba = fs_le32(e + 8);
        chain.entry = (uint16_t)(0x600 + (e - chain.mbr));
    }
    why = "disk error";
    if (disk_read_sector(&chain.disk, lba, BOOT_SECTOR) < 0)
        goto refuse;
    why = "no boot signature (0x55AA)";
    if (is_signed(BOOT_SECTOR))
        return 0;
refuse:
    console_printf("Cannot start %s: %s\n", value, why);
    return -1;
}

/* Starts the sector hand_over_load read to 0000:7C00 with DL = the drive
 * and, for a partition, DS:SI = DS:BP = its entry in a copy of the disk's
 * first sector at 0000:0600 (at 0x7BE + 16 * (P - 1)), marked active, as
 * a master boot record hands over; the screen is reset to text mode 3
 * first. */
void hand_over_start(void)
{
    /* The copy covers the low scratch area: no BIOS call of ours may
     * follow. The handed-over entry is marked active, as the one a master
     * boot record hands over is. */
    memcpy(MBR_COPY, chain.mbr, 512);
    if (chain.entry)
        MBR_COPY[chain.entry - 0x600] = 0x80;
    chain_enter(chain.disk.drive, chain.entry);
}
