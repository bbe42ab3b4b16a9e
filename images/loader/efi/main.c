/* The UEFI side of the boot flow: the entry point, where the loader was
 * started from, its partitions, the ADV of the mevrodi.sys beside it, and
 * going back to the firmware when nothing can be booted. */
#include "images/layout.h"
#include "images/loader/core/console.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/main.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/bli.h"
#include "images/loader/efi/efi.h"

/* quintaro-status finds the version here, in plain ASCII. */
__attribute__((used)) const char efi_version_marker[] = "TARVOKEN EFI loader version " KIT_VERSION;

efi_handle efi_image;
struct efi_system_table *efi_st;
struct efi_boot_services *efi_bs;

const struct efi_guid efi_loaded_image_guid = EFI_LOADED_IMAGE_GUID;
const struct efi_guid efi_block_io_guid = EFI_BLOCK_IO_GUID;
const struct efi_guid efi_device_path_guid = EFI_DEVICE_PATH_GUID;

/* What adv.c reads and writes: the sectors the installer patched into the
 * mevrodi.sys in the directory the loader was started from, 0 when there
 * is none or it cannot be trusted. */
uint64_t adv_sectors[2];

/* mevrodi.sys: the BIOS loader image, then the two ADV sectors. */
enum {
    LOADER_FILE_SIZE = LOADER_FILE_SECTORS * 512,
    IMAGE_SIZE = LOADER_IMAGE_SIZE,
};

static char directory[256];
static const char *adv_problem = "no mevrodi.sys in the directory";

/* The loader's directory on its partition ("" unknown), where jpeg.mod is. */
const char *efi_directory(void);
const char *efi_directory(void) { return directory; }

/* The directory of the loader's own file path ("\EFI\x\y.efi" -> "/EFI/x"),
 * the file path nodes joined. Empty when it is not plain ASCII or too long. */
static void find_directory(const struct efi_device_path *p)
{
    uint32_t n = 0, slash = 0;
    for (; p->type != DP_END; p = (const void *)((const uint8_t *)p + fs_le16(p->length))) {
        if (fs_le16(p->length) < 4)
            break;
        if (p->type != DP_MEDIA || p->subtype != DP_MEDIA_FILE)
            continue;
        const uint8_t *name = (const uint8_t *)p + 4;
        for (uint32_t i = 0; i + 1 < fs_le16(p->length) - 4u; i += 2) {
            uint16_t c = fs_le16(name + i);
            if (!c)
                break;
            if (c > 0x7e || n + 2 >= sizeof directory) {
                directory[0] = 0;
                return;
            }
            if (c == '\\')
                c = '/';
            if (c == '/' && n && directory[n - 1] == '/')
                continue;
            if (c == '/')
                slash = n;
            if (!n && c != '/')
                directory[n++] = '/';
            directory[n++] = (char)c;
        }
    }
    directory[n ? (slash ? slash : 1) : 0] = 0;
}

/* The ADV's sectors from the patch fields of mevrodi.sys, used only when
 * the disk holds there what the file holds at its end: the file was not
 * moved since it was installed. */
static const char *adv_from(const uint8_t *file, struct efi_part *p)
{
    uint32_t area = 0;
    while (area + PA_SIZE <= IMAGE_SIZE && fs_le32(file + area) != PATCH_AREA_SIGNATURE)
        area += 4;
    if (area + PA_SIZE > IMAGE_SIZE)
        return "mevrodi.sys is not a loader image";
    uint32_t ext = fs_le16(file + area + PA_EXTENSION_OFFSET);
    uint32_t at = ext + 2 <= IMAGE_SIZE ? fs_le16(file + ext + PX_ADV_SECTORS_OFFSET) : IMAGE_SIZE;
    if (at + LOADER_ADV_SECTORS_SIZE > IMAGE_SIZE)
        return "mevrodi.sys is not a loader image";
    uint64_t s0 = fs_le64(file + at), s1 = fs_le64(file + at + 8);
    if (!s0 || !s1)
        return "mevrodi.sys was not installed by quintaro";
    uint8_t *disk = heap_alloc(1024);
    if (!disk || efi_part_read(p, s0, 1, disk) < 0 || efi_part_read(p, s1, 1, disk + 512) < 0 ||
        memcmp(disk, file + IMAGE_SIZE, 1024))
        return "the ADV sectors mevrodi.sys names do not hold its ADV (moved since installed?)";
    adv_sectors[0] = s0;
    adv_sectors[1] = s1;
    return 0;
}

static void find_adv(void)
{
    static char path[sizeof directory + 16];
    struct fs_volume v;
    struct fs_file f;
    uint32_t mark = heap_mark();
    uint32_t n = (uint32_t)strlen(directory);
    memcpy(path, directory, n);
    memcpy(path + n, "/mevrodi.sys", 13);
    if (!efi_part_count || fat_mount(&v, &efi_parts[0].disk) < 0 || fs_open(&v, path, &f) < 0)
        goto done;
    adv_problem = "mevrodi.sys is not a loader file of this kit";
    uint8_t *file = heap_alloc(LOADER_FILE_SIZE);
    if (f.type != FS_TYPE_FILE || f.size != LOADER_FILE_SIZE || !file ||
        fs_read_all(&v, &f, file, LOADER_FILE_SIZE) != LOADER_FILE_SIZE)
        goto done;
    adv_problem = adv_from(file, &efi_parts[0]);
done:
    heap_release(mark);
}

void firmware_show_origin(void)
{
    console_printf("firmware: UEFI\ndirectory: %s\n", directory[0] ? directory : "(unknown)");
    if (!efi_part_count)
        console_puts("The partition the loader was started from is not found\n");
    for (int i = 0; i < efi_part_count; ++i) {
        console_printf("volume %d: partition %u", i + 1, efi_parts[i].number);
        if (efi_parts[i].disk_number > 1)
            console_printf(" of disk %u", efi_parts[i].disk_number);
        console_puts(efi_parts[i].kind == PART_START      ? ", started from\n"
                     : efi_parts[i].kind == PART_XBOOTLDR ? ", extended boot loader partition\n"
                                                          : "\n");
    }
    if (adv_problem)
        console_printf("%s: the ADV is not used\n", adv_problem);
    else
        console_printf("ADV: %s/mevrodi.sys\n", directory);
}

struct fs_disk *firmware_volume(int i) { return i < efi_part_count ? &efi_parts[i].disk : 0; }

int firmware_adv_read(uint64_t sector, uint32_t count, void *buf)
{
    return efi_part_count ? efi_part_read(&efi_parts[0], sector, count, buf) : FS_E_IO;
}

int firmware_adv_write(uint64_t sector, uint32_t count, const void *buf)
{
    return efi_part_count ? efi_part_write(&efi_parts[0], sector, count, buf) : FS_E_IO;
}

void firmware_give_up(void)
{
    console_puts("Nothing further to boot.\nPress a key\n");
    console_getkey(-1);
    /* The firmware goes on with its next boot option. */
    efi_bs->exit(efi_image, EFI_NOT_FOUND, 0, 0);
    for (;;)
        efi_bs->stall(1000000);
}

const char *efi_status_text(efi_status s)
{
    switch (s) {
    case EFI_LOAD_ERROR: return "not a program the firmware can load";
    case EFI_UNSUPPORTED: return "not supported by the firmware";
    case EFI_SECURITY_VIOLATION: return "refused by the platform's security policy";
    case EFI_BUFFER_TOO_SMALL: return "too little memory";
    default: return "failed";
    }
}

efi_status efi_main(efi_handle image, struct efi_system_table *st)
{
    uint64_t started = bli_now_ticks();
    struct efi_loaded_image *self = 0;
    efi_image = image;
    efi_st = st;
    efi_bs = st->boot_services;
    efi_bs->set_watchdog_timer(0, 0, 0, 0); /* the menu may wait */
    console_init();
    if (efi_bs->handle_protocol(image, &efi_loaded_image_guid, (void **)&self) == EFI_SUCCESS) {
        if (self->file_path)
            find_directory(self->file_path);
        efi_parts_find(self->device_handle);
    }
    if (directory[0])
        find_adv();
    bli_start(started, self ? self->device_handle : 0, self ? self->file_path : 0);
    boot_main();
}
