/* The automatic entries under UEFI: Windows Boot Manager and an EFI shell
 * found on an EFI system partition, and the firmware's setup when the
 * firmware can be asked to start it at the next boot. */
#include "images/loader/core/auto_entries.h"

#include "images/loader/core/console.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

/* OsIndications' bit: start the firmware's setup at the next boot. */
enum { BOOT_TO_FW_UI = 1, VARIABLE_NV_BS_RT = 7, RESET_COLD = 0 };

static const struct {
    const char *id, *title, *path;
} programs[] = {
    {"auto-windows", "Windows Boot Manager", "/EFI/Microsoft/Boot/bootmgfw.efi"},
    {"auto-efi-shell", "EFI Shell", "/shellx64.efi"},
    {"auto-efi-shell", "EFI Shell", "/EFI/tools/shellx64.efi"},
    {"auto-efi-shell", "EFI Shell", "/EFI/Shell/shellx64.efi"},
};

static int is_file(struct fs_volume *v, const char *path)
{
    struct fs_file f;
    return fs_open(v, path, &f) == 0 && f.type == FS_TYPE_FILE;
}

static int have(const struct menu *m, const char *id)
{
    return entries_find(m->list, m->order, m->count, id, (uint32_t)strlen(id)) >= 0;
}

/* The programs on the EFI system partitions, the first found of each id
 * (an entry file of that id replaces it). */
static void add_programs(struct fs_volume *v, int n, struct menu *m)
{
    for (unsigned k = 0; k < sizeof programs / sizeof programs[0]; ++k)
        for (int i = 0; i < n && i < efi_part_count && !have(m, programs[k].id); ++i) {
            /* The start partition counts as one where the firmware has
             * no partition information to tell. */
            if (!v[i].ops || !(efi_parts[i].esp || efi_parts[i].kind == PART_START) ||
                !is_file(&v[i], programs[k].path))
                continue;
            struct boot_entry *e = menu_add_auto(m, i, programs[k].id, programs[k].title);
            if (e)
                memcpy(e->efi, programs[k].path, strlen(programs[k].path) + 1);
        }
}

static int setup_supported(void)
{
    uint64_t supported = 0;
    return efi_variable(u"OsIndicationsSupported", &supported, 8) == 8 &&
           (supported & BOOT_TO_FW_UI);
}

void firmware_auto_entries(struct fs_volume *v, int n, struct menu *m)
{
    if (!m->conf.no_auto_entries)
        add_programs(v, n, m);
    if (!m->conf.no_auto_firmware && setup_supported()) {
        struct boot_entry *e =
            menu_add_auto(m, 0, "auto-reboot-to-firmware-setup", "Firmware setup");
        if (e)
            e->automatic = ENTRY_AUTO_FIRMWARE_SETUP;
    }
}

void firmware_setup_start(void)
{
    uint64_t indications = 0;
    efi_variable(u"OsIndications", &indications, 8);
    indications |= BOOT_TO_FW_UI;
    efi_status s = efi_st->runtime_services->set_variable(u"OsIndications", &efi_global_guid,
                                                          VARIABLE_NV_BS_RT, 8, &indications);
    if (s != EFI_SUCCESS) {
        console_printf("Cannot set OsIndications: %s (status 0x%x)\n", efi_status_text(s),
                       (uint32_t)s);
        return;
    }
    console_puts("Rebooting into the firmware setup\n");
    efi_st->runtime_services->reset_system(RESET_COLD, EFI_SUCCESS, 0, 0);
    console_puts("The firmware did not reboot\n");
}
