/* Secure Boot as the loader sees it: whether the firmware enforces it, and
 * telling its refusal of a program apart from other load failures. */
#include "images/loader/efi/secure_boot.h"

#include "images/loader/core/console.h"
#include "images/loader/efi/efi.h"

static const struct efi_guid global_variable = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

int efi_secure_boot_on(void)
{
    static int known = -1;
    if (known < 0) {
        uint8_t value = 0;
        uint64_t size = sizeof value;
        uint32_t attributes;
        efi_status s = efi_st->runtime_services->get_variable(L"SecureBoot", &global_variable,
                                                              &attributes, &size, &value);
        known = s == EFI_SUCCESS && size == 1 && value == 1;
    }
    return known;
}

int efi_secure_boot_refused(efi_status s, const char *path)
{
    if ((s != EFI_SECURITY_VIOLATION && s != EFI_ACCESS_DENIED) || !efi_secure_boot_on())
        return 0;
    console_printf("%s: refused by Secure Boot (not signed by a trusted key)\n", path);
    return 1;
}
