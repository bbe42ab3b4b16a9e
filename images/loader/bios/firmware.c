/* The PC BIOS side of the boot flow: what sector 0 handed over, the one
 * partition the loader was installed on, memory above 1 MiB, and INT 18h
 * when nothing can be booted. */
#include "images/loader/core/firmware.h"

#include "images/loader/bios/bios.h"
#include "images/loader/bios/disk.h"
#include "images/loader/core/console.h"
#include "images/loader/core/main.h"

extern char install_directory[256];
extern char install_subvolume[256];

static const struct boot_info *boot_disk;

static void show_field(const char *label, const char *text, uint32_t size)
{
    console_puts(label);
    for (uint32_t i = 0; i < size && text[i]; ++i)
        console_putc(text[i]);
    console_putc('\n');
}

void firmware_show_origin(void)
{
    const struct boot_info *info = boot_disk;
    console_printf("disk: BIOS drive 0x%02x", info->drive);
    if (info->lba)
        console_puts(", extended reads\n");
    else
        console_printf(", CHS %u heads, %u sectors per track\n", info->heads, info->spt);
    show_field("directory: ", install_directory, sizeof install_directory);
    if (install_subvolume[0])
        show_field("subvolume: ", install_subvolume, sizeof install_subvolume);
}

struct fs_disk *firmware_volume(int i) { return i ? 0 : disk_fs(install_subvolume); }

/* Above 1 MiB, which nothing else uses before a kernel is loaded. */
void *firmware_menu_memory(uint32_t size)
{
    (void)size;
    return (void *)0x100000;
}

void firmware_give_up(void)
{
    console_puts("Nothing further to boot.\nPress a key\n");
    console_getkey(-1);
    struct bios_regs r = {0};
    bios_int(0x18, &r);
    for (;;)
        bios_idle();
}

/* Called by sector 0's code in protected mode. */
void loader_main(const struct boot_info *info)
{
    boot_disk = info;
    console_init();
    disk_init(info);
    boot_main();
}
