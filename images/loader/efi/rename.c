/* Renaming an entry file for boot counting, through the firmware's own
 * file system driver (the Simple File System protocol, which UEFI
 * firmware provides for FAT: the EFI system partition and FAT extended
 * boot loader partitions). The loader's readers only read. */
#include "images/loader/core/boot_count.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

struct efi_file {
    uint64_t revision;
    efi_status (*open)(struct efi_file *self, struct efi_file **file, const char16 *name,
                       uint64_t mode, uint64_t attributes);
    efi_status (*close)(struct efi_file *self);
    void *delete_file, *read, *write, *get_position, *set_position;
    efi_status (*get_info)(struct efi_file *self, const struct efi_guid *type, uint64_t *size,
                           void *buffer);
    efi_status (*set_info)(struct efi_file *self, const struct efi_guid *type, uint64_t size,
                           const void *buffer);
    efi_status (*flush)(struct efi_file *self);
};

struct efi_simple_file_system {
    uint64_t revision;
    efi_status (*open_volume)(struct efi_simple_file_system *self, struct efi_file **root);
};

/* clang-format off */
static const struct efi_guid sfs_guid = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
static const struct efi_guid file_info_guid = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
/* clang-format on */

enum {
    FILE_MODE_READ = 1,
    FILE_MODE_WRITE = 2,
    FILE_INFO_NAME = 80, /* the file name's offset in the file info record */
    NAME_MAX_CHARS = 320,
};

/* An ASCII path with '/' into UTF-16 with '\'; 0 when it is not ASCII or
 * too long. */
static int to_utf16(const char *s, char16 *out, uint32_t max)
{
    uint32_t n = 0;
    for (; *s; ++s) {
        if ((uint8_t)*s >= 0x80 || n + 1 >= max)
            return 0;
        out[n++] = *s == '/' ? '\\' : (char16)*s;
    }
    out[n] = 0;
    return 1;
}

static int set_name(struct efi_file *f, const char16 *name)
{
    static uint8_t info[FILE_INFO_NAME + 2 * NAME_MAX_CHARS + 2 * NAME_MAX_CHARS];
    uint64_t size = sizeof info;
    if (f->get_info(f, &file_info_guid, &size, info) != EFI_SUCCESS)
        return -1;
    uint32_t n = 0;
    while (name[n])
        ++n;
    uint64_t new_size = FILE_INFO_NAME + 2ull * (n + 1);
    if (new_size > sizeof info)
        return -1;
    memcpy(info + FILE_INFO_NAME, name, 2ull * (n + 1));
    for (int i = 0; i < 8; ++i)
        info[i] = (uint8_t)(new_size >> (8 * i));
    if (f->set_info(f, &file_info_guid, new_size, info) != EFI_SUCCESS)
        return -1;
    return f->flush(f) == EFI_SUCCESS ? 0 : -1;
}

int firmware_rename(struct fs_volume *v, const char *path, const char *name)
{
    static char16 wpath[NAME_MAX_CHARS], wname[NAME_MAX_CHARS];
    struct efi_simple_file_system *sfs;
    struct efi_file *root, *f;
    if (!to_utf16(path, wpath, NAME_MAX_CHARS) || !to_utf16(name, wname, NAME_MAX_CHARS))
        return -1;
    if (efi_bs->handle_protocol(efi_part_of(v)->handle, &sfs_guid, (void **)&sfs) != EFI_SUCCESS ||
        sfs->open_volume(sfs, &root) != EFI_SUCCESS)
        return -1;
    int r = -1;
    if (root->open(root, &f, wpath, FILE_MODE_READ | FILE_MODE_WRITE, 0) == EFI_SUCCESS) {
        r = set_name(f, wname);
        f->close(f);
    }
    root->close(root);
    return r;
}
