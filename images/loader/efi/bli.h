/* The UEFI side of the boot loader interface (the rest is in
 * core/bli.h). */
#ifndef KIT_LOADER_EFI_BLI_H
#define KIT_LOADER_EFI_BLI_H

#include <stdint.h>

#include "images/loader/efi/uefi.h"

/* The time-stamp counter, read as early as possible for LoaderTimeInitUSec. */
uint64_t bli_now_ticks(void);

/* Sets what the loader says of itself: started is bli_now_ticks at the
 * entry point, device the handle and file the path the loader was
 * started from (either may be NULL). */
void bli_start(uint64_t started, efi_handle device, const struct efi_device_path *file);

#endif
