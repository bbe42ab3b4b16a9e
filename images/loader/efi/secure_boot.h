/* Secure Boot under UEFI: the firmware (or the signed first stage that
 * started the loader) checks each program before it runs. */
#ifndef KIT_LOADER_EFI_SECURE_BOOT_H
#define KIT_LOADER_EFI_SECURE_BOOT_H

#include "images/loader/efi/uefi.h"

/* Whether the firmware enforces Secure Boot (its SecureBoot variable is 1). */
int efi_secure_boot_on(void);

/* Whether status s of loading the program at path is Secure Boot refusing
 * it; if so, says so on the console ("PATH: refused by Secure Boot (not
 * signed by a trusted key)"). */
int efi_secure_boot_refused(efi_status s, const char *path);

#endif
