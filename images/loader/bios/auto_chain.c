/* The automatic entries under the BIOS: other systems' boot sectors on
 * the partitions of every BIOS hard disk, offered as chainload entries
 * without an entry file. A partition's first sector is offered when it is
 * signed (0x55AA), starts with a jump (boot code), and either the
 * partition is marked active or the sector is an NTFS boot sector
 * (Windows); never the loader's own boot sector. The first NTFS one is
 * auto-windows ("Windows"), the others auto-chainload-hdN-P ("Boot sector
 * of hdN partition P"); NTFS sectors on inactive partitions only while
 * there is no auto-windows yet (data volumes carry the same code). */
#include "images/loader/core/auto_entries.h"

#include "images/loader/bios/bios.h"
#include "images/loader/bios/disk.h"
#include "images/loader/core/mem.h"

#define BIOS_DISK_COUNT (*(volatile uint8_t *)0x475)

enum { DISKS_MAX = 8, TABLE = 446 };

static uint8_t own[512], mbr[512], sector[512];

static int signed_code(const uint8_t *s)
{
    return fs_le16(s + 510) == 0xaa55 && (s[0] == 0xeb || s[0] == 0xe9);
}

static void offer(struct menu *m, int disk, int part, int active)
{
    int ntfs = !memcmp(sector + 3, "NTFS    ", 8);
    if (!signed_code(sector) || !memcmp(sector, own, 512) || !(active || ntfs))
        return;
    static char id[] = "auto-chainload-hd0-0", title[] = "Boot sector of hd0 partition 0";
    int windows = ntfs && entries_find(m->list, m->order, m->count, "auto-windows", 12) < 0;
    if (ntfs && !active && !windows)
        return;
    id[17] = title[17] = (char)('0' + disk);
    id[19] = title[29] = (char)('0' + part);
    struct boot_entry *e =
        windows ? menu_add_auto(m, 0, "auto-windows", "Windows") : menu_add_auto(m, 0, id, title);
    if (e) {
        memcpy(e->chainload, "hd0 0", 6);
        e->chainload[2] = (char)('0' + disk);
        e->chainload[4] = (char)('0' + part);
    }
}

void firmware_auto_entries(struct fs_volume *v, int n, struct menu *m)
{
    (void)v;
    (void)n;
    int disks = BIOS_DISK_COUNT < DISKS_MAX ? BIOS_DISK_COUNT : DISKS_MAX;
    if (m->conf.no_auto_entries || disk_read(0, 1, own) < 0)
        return;
    for (int d = 0; d < disks; ++d) {
        const struct boot_info *info = chain_drive((uint8_t)(0x80 + d));
        if (!info || disk_read_sector(info, 0, mbr) < 0 || fs_le16(mbr + 510) != 0xaa55 ||
            !memcmp(mbr, own, 512))
            continue; /* no table, or the loader's own disk without one */
        for (int p = 1; p <= 4; ++p) {
            const uint8_t *entry = mbr + TABLE + 16 * (p - 1);
            uint8_t type = entry[4];
            if (!type || type == 0xee || type == 0x05 || type == 0x0f || type == 0x85 ||
                disk_read_sector(info, fs_le32(entry + 8), sector) < 0)
                continue;
            offer(m, d, p, entry[0] == 0x80);
        }
    }
}
