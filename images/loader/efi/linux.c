/* Starting programs under UEFI: Linux through its EFI stub (the kernel
 * loaded as an EFI image, the command line as its load options, the
 * initrds served as one buffer through the Linux initrd media device path
 * with the LoadFile2 protocol), and the efi program of a hand-over entry. */
#include "images/entries/entry_file.h"
#include "images/loader/core/console.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/linux_plan.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"
#include "images/loader/efi/secure_boot.h"

enum { PIECE = 4u << 20 };

static const struct efi_guid load_file2_guid = EFI_LOAD_FILE2_GUID;

/* What linux_load or hand_over_load prepared for the start. */
static struct {
    efi_handle image;
    uint8_t *initrd;
    uint64_t initrd_size;
    char16 *options;
} prepared;

/* The initrd's device path: the vendor media node Linux asks for, then the
 * end node. */
static struct __attribute__((packed)) {
    struct efi_device_path vendor;
    struct efi_guid guid;
    struct efi_device_path end;
} initrd_path = {
    {DP_MEDIA, DP_MEDIA_VENDOR, {20, 0}}, LINUX_INITRD_MEDIA_GUID, {DP_END, DP_END_ENTIRE, {4, 0}}};

static efi_status serve_initrd(struct efi_load_file2 *self, const struct efi_device_path *path,
                               uint8_t boot_policy, uint64_t *size, void *buffer)
{
    (void)self;
    (void)path;
    if (boot_policy)
        return EFI_UNSUPPORTED;
    if (!size)
        return EFI_INVALID_PARAMETER;
    if (!buffer || *size < prepared.initrd_size) {
        *size = prepared.initrd_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, prepared.initrd, prepared.initrd_size);
    *size = prepared.initrd_size;
    return EFI_SUCCESS;
}

static struct efi_load_file2 initrd_protocol = {serve_initrd};

static void drop_prepared(void)
{
    if (prepared.image)
        efi_bs->unload_image(prepared.image);
    efi_pages_free(prepared.initrd, prepared.initrd_size);
    if (prepared.options)
        efi_bs->free_pool(prepared.options);
    memset(&prepared, 0, sizeof prepared);
}

/* Opens path of an entry found below prefix (the entries root) by the
 * entries' path rule, with the path opened in full. 0, or -1 after saying
 * why. */
static int open_file(struct fs_volume *v, const char *prefix, const char *path, char *full,
                     struct fs_file *f)
{
    int r = entry_file_open(v, prefix, path, full, f);
    if (r == 0 && f->size > 0x7fffffff)
        r = FS_E_UNSUPPORTED;
    if (r < 0) {
        console_printf("Cannot open %s: %s\n", full, fs_error_text(r));
        return -1;
    }
    return 0;
}

static int read_into(struct fs_volume *v, const struct fs_file *f, const char *name, uint8_t *dst)
{
    for (uint64_t at = 0; at < f->size;) {
        uint64_t left = f->size - at;
        int32_t got = v->ops->read(v, f, at, dst + at, left < PIECE ? (uint32_t)left : PIECE);
        if (got <= 0) {
            console_printf("Cannot read %s: %s\n", name,
                           got < 0 ? fs_error_text(got) : "file ends early");
            return -1;
        }
        at += (uint32_t)got;
    }
    return 0;
}

/* The partition's device path with a file path node for path (its '/'
 * as '\'), so that the started program knows where it came from. */
static struct efi_device_path *file_path(const struct fs_volume *v, const char *path)
{
    const struct efi_device_path *part = efi_part_of(v)->path;
    uint32_t base = efi_path_size(part) - 4, n = (uint32_t)strlen(path);
    uint32_t node = 4 + 2 * (n + 1);
    uint8_t *p;
    if (efi_bs->allocate_pool(EFI_LOADER_DATA, base + node + 4, (void **)&p))
        return 0;
    memcpy(p, part, base);
    uint8_t *f = p + base;
    f[0] = DP_MEDIA;
    f[1] = DP_MEDIA_FILE;
    f[2] = (uint8_t)node;
    f[3] = (uint8_t)(node >> 8);
    for (uint32_t i = 0; i <= n; ++i) {
        f[4 + 2 * i] = (uint8_t)(path[i] == '/' ? '\\' : path[i]);
        f[5 + 2 * i] = 0;
    }
    f += node;
    f[0] = DP_END;
    f[1] = DP_END_ENTIRE;
    f[2] = 4;
    f[3] = 0;
    return (struct efi_device_path *)p;
}

/* Whether the file starts like a PE image (an MS-DOS stub pointing at the
 * "PE\0\0" signature). */
static int is_pe(const uint8_t *b, uint64_t size)
{
    if (size < 0x40 || b[0] != 'M' || b[1] != 'Z')
        return 0;
    uint32_t at = fs_le32(b + 0x3c);
    return at <= size - 4 && !memcmp(b + at, "PE\0\0", 4);
}

/* How much of the options to pass: a Linux kernel's EFI stub takes as
 * much as the cmdline_size of its x86 header (protocol 2.06 or later)
 * says, so a kernel gets them fitted; another program all of them. */
static int32_t options_length(const uint8_t *b, uint64_t size, const char *options, uint32_t keep)
{
    if (size >= 0x240 && !memcmp(b + 0x202, "HdrS", 4) && fs_le16(b + 0x206) >= 0x0206)
        return boot_cmdline_length(fs_le32(b + 0x238), options, keep);
    return (int32_t)strlen(options);
}

/* Reads the program at path (below prefix) and loads it as an EFI image
 * with the options, of which the first keep bytes must be passed (see
 * boot_cmdline_length). 0, or after saying why LOAD_REFUSED when Secure
 * Boot refused it and -1 for any other failure. */
static int load_program(struct fs_volume *v, const char *prefix, const char *path, const char *what,
                        const char *options, uint32_t keep)
{
    static char full[ENTRY_FULL_PATH_SIZE];
    struct fs_file f;
    if (open_file(v, prefix, path, full, &f) < 0)
        return -1;
    uint8_t *buf = efi_pages(f.size);
    if (!buf) {
        console_printf("Too little memory for %s (%u KiB)\n", full, (uint32_t)(f.size >> 10));
        return -1;
    }
    int r = -1;
    if (read_into(v, &f, full, buf) < 0)
        goto out;
    if (!is_pe(buf, f.size)) {
        console_printf("%s is not an EFI program%s\n", full, what);
        goto out;
    }
    int32_t fit = options_length(buf, f.size, options, keep);
    if (fit < 0)
        goto out;
    uint32_t n = (uint32_t)fit;
    struct efi_device_path *dp = file_path(v, full);
    efi_status s = efi_bs->load_image(0, efi_image, dp, buf, f.size, &prepared.image);
    if ((s == EFI_SECURITY_VIOLATION || s == EFI_ACCESS_DENIED) && efi_secure_boot_on()) {
        if (s == EFI_SECURITY_VIOLATION && prepared.image)
            efi_bs->unload_image(prepared.image);
        prepared.image = 0;
        if (efi_first_stage_verifies(buf, f.size))
            s = efi_load_verified(dp, buf, f.size, &prepared.image);
    }
    if (dp)
        efi_bs->free_pool(dp);
    if (s != EFI_SUCCESS) {
        /* A program the platform's policy forbids to start may still
         * have been loaded. */
        if (s == EFI_SECURITY_VIOLATION && prepared.image)
            efi_bs->unload_image(prepared.image);
        prepared.image = 0;
        if (efi_secure_boot_refused(s, full))
            r = LOAD_REFUSED;
        else
            console_printf("Cannot load %s: %s (status 0x%x)\n", full, efi_status_text(s),
                           (uint32_t)s);
        goto out;
    }
    struct efi_loaded_image *child;
    if (efi_bs->handle_protocol(prepared.image, &efi_loaded_image_guid, (void **)&child) ||
        efi_bs->allocate_pool(EFI_LOADER_DATA, 2 * (n + 1), (void **)&prepared.options)) {
        prepared.options = 0;
        console_printf("Cannot pass the command line to %s\n", full);
        goto out;
    }
    child->load_options = prepared.options;
    child->load_options_size = 2 * (efi_utf16_from_utf8(options, n, prepared.options) + 1);
    r = 0;
out:
    efi_pages_free(buf, f.size);
    return r;
}

/* The entry's initrds, one after the other in one buffer. */
static int load_initrds(struct fs_volume *v, const char *prefix, const struct boot_entry *e)
{
    static char full[ENTRY_INITRDS][ENTRY_FULL_PATH_SIZE];
    struct fs_file f[ENTRY_INITRDS];
    uint64_t total = 0;
    for (int i = 0; i < e->initrd_count; ++i) {
        if (open_file(v, prefix, e->initrd[i], full[i], &f[i]) < 0)
            return -1;
        total += f[i].size;
    }
    if (!total)
        return 0;
    if (total > 0xffffffffu || !(prepared.initrd = efi_pages(total))) {
        console_printf("Too little memory for the initrd (%u KiB)\n", (uint32_t)(total >> 10));
        return -1;
    }
    prepared.initrd_size = total;
    uint64_t at = 0;
    for (int i = 0; i < e->initrd_count; at += f[i].size, ++i) {
        console_printf("Loading %s\n", e->initrd[i]);
        if (read_into(v, &f[i], full[i], prepared.initrd + at) < 0)
            return -1;
    }
    return 0;
}

int linux_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
               const char *cmdline, uint32_t keep)
{
    drop_prepared();
    console_printf("Loading %s\n", e->linux_path);
    int r =
        load_program(v, prefix, e->linux_path, " (a kernel without an EFI stub)", cmdline, keep);
    if (r == 0 && load_initrds(v, prefix, e) < 0)
        r = -1;
    if (r < 0)
        drop_prepared();
    return r;
}

int hand_over_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e)
{
    drop_prepared();
    int r = load_program(v, prefix, e->efi, "", e->options, (uint32_t)strlen(e->options));
    if (r < 0)
        drop_prepared();
    return r;
}

static void start(const char *what)
{
    efi_handle initrd_handle = 0;
    if (prepared.initrd_size && efi_bs->install_multiple_protocol_interfaces(
                                    &initrd_handle, &efi_device_path_guid, &initrd_path,
                                    &load_file2_guid, &initrd_protocol, (void *)0)) {
        console_puts("Cannot offer the initrd to the kernel\n");
        drop_prepared();
        return;
    }
    efi_status s = efi_bs->start_image(prepared.image, 0, 0);
    prepared.image = 0; /* a program that returned is unloaded */
    efi_bs->set_watchdog_timer(0, 0, 0, 0);
    if (initrd_handle)
        efi_bs->uninstall_multiple_protocol_interfaces(initrd_handle, &efi_device_path_guid,
                                                       &initrd_path, &load_file2_guid,
                                                       &initrd_protocol, (void *)0);
    console_printf("%s returned: %s (status 0x%x)\n", what, s ? efi_status_text(s) : "success",
                   (uint32_t)s);
    drop_prepared();
}

void linux_start(void)
{
    console_puts("Starting Linux\n");
    start("Linux");
}

void hand_over_start(void) { start("The program"); }
