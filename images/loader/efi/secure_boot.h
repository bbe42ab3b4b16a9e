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

/* Whether the signed first stage that started the loader (if any) accepts
 * the program in buffer through its verification protocol. */
int efi_first_stage_verifies(const void *buffer, uint64_t size);

/* LoadImage of a program the first stage verified, the firmware's own
 * image check answered yes for that buffer alone. */
efi_status efi_load_verified(struct efi_device_path *path, void *buffer, uint64_t size,
                             efi_handle *image);

#endif
