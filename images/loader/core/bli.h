/* The boot loader interface: the EFI variables through which the system
 * that runs reads what the loader did and asks it for the next boot.
 * Under UEFI efi/bli.c provides them; under the BIOS there are none and
 * every call does nothing. */
#ifndef KIT_LOADER_BLI_H
#define KIT_LOADER_BLI_H

#include "images/loader/core/menu.h"

#if defined(KIT_FIRMWARE_EFI)
/* The entries as read (LoaderEntries; LoaderTimeMenuUSec the first time). */
void bli_menu(const struct menu *m);
/* The entry LoaderEntryOneShot names, into id (size bytes, NUL-ended,
 * ".conf" dropped); the variable is removed. Its length, or 0. */
uint32_t bli_take_once(char *id, uint32_t size);
/* The entry LoaderEntryDefault names, as bli_take_once; it stays. */
uint32_t bli_default(char *id, uint32_t size);
/* The menu's timeout: LoaderConfigTimeoutOneShot (removed once read),
 * else LoaderConfigTimeout, else conf_timeout. Seconds, -1 waits. */
int bli_timeout(int conf_timeout);
/* The entry is about to be loaded: LoaderEntrySelected, LoaderTimeExecUSec
 * and, for a counted entry, LoaderBootCountPath (count_path, "" none). */
void bli_booting(const struct boot_entry *e, const char *count_path);
#else
static inline void bli_menu(const struct menu *m) { (void)m; }
static inline uint32_t bli_take_once(char *id, uint32_t size)
{
    (void)id, (void)size;
    return 0;
}
static inline uint32_t bli_default(char *id, uint32_t size)
{
    (void)id, (void)size;
    return 0;
}
static inline int bli_timeout(int conf_timeout) { return conf_timeout; }
static inline void bli_booting(const struct boot_entry *e, const char *count_path)
{
    (void)e, (void)count_path;
}
#endif

#endif
