/* The firmware's global variables the menu asks about: whether Secure
 * Boot is on. */
#include "images/loader/core/uki_scan.h"
#include "images/loader/efi/efi.h"

const struct efi_guid efi_global_guid = EFI_GLOBAL_VARIABLE_GUID;

int efi_variable(const char16 *name, void *data, uint64_t size)
{
    uint64_t got = size;
    uint32_t attributes;
    if (efi_st->runtime_services->get_variable(name, &efi_global_guid, &attributes, &got, data) !=
        EFI_SUCCESS)
        return -1;
    return (int)got;
}

int firmware_secure_boot(void)
{
    static int known = -1;
    uint8_t on = 0;
    if (known < 0)
        known = efi_variable(u"SecureBoot", &on, 1) == 1 && on == 1;
    return known;
}

int firmware_uki_volume(int i)
{
    return i < efi_part_count && (efi_parts[i].kind != PART_OTHER || efi_parts[i].esp);
}
