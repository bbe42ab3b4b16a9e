/* What the shared boot flow (main.c, menu.c, adv.c) needs of a firmware.
 * images/loader/bios implements it for the PC BIOS, images/loader/efi for
 * UEFI; the console's firmware side is in console.h. */
#ifndef KIT_LOADER_FIRMWARE_H
#define KIT_LOADER_FIRMWARE_H

#include <stdint.h>

#include "images/entries/entries.h"
#include "images/readers/fs.h"

/* Each image is built for one firmware: which entries it starts, and how
 * many volumes it reads entries from at most. */
#if defined(KIT_FIRMWARE_BIOS)
enum { FIRMWARE_ENTRIES = ENTRY_FOR_BIOS, FIRMWARE_VOLUMES = 1 };
#elif defined(KIT_FIRMWARE_EFI)
enum { FIRMWARE_ENTRIES = ENTRY_FOR_EFI, FIRMWARE_VOLUMES = 64 };
#else
#error "build the loader with KIT_FIRMWARE_BIOS or KIT_FIRMWARE_EFI"
#endif

/* Says on the console where the loader was started from (disk, directory). */
void firmware_show_origin(void);

/* The disks to read entries from, in the order searched: the i-th (0 is
 * the partition the loader was started from), or NULL after the last. */
struct fs_disk *firmware_volume(int i);

/* Memory for the menu's entry list and its text buffer, size bytes, kept
 * until a kernel is loaded. NULL when there is none. */
void *firmware_menu_memory(uint32_t size);

/* The ADV's two sectors, counted from the start of the file system the
 * loader was started from. 0 or -1. */
int firmware_adv_read(uint64_t sector, uint32_t count, void *buf);
int firmware_adv_write(uint64_t sector, uint32_t count, const void *buf);

/* What linux_load and hand_over_load return when Secure Boot refused the
 * program (its message said so). */
enum { LOAD_REFUSED = -2 };

/* Loads the entry's kernel and initrds (opened with entry_file_open, prefix
 * being the entries root on v) and sets up the kernel's command line. The
 * first keep bytes of cmdline are the entry's (or the edited) line, the
 * rest boot-once options (see boot_cmdline_length). 0 when the kernel is
 * ready to start; LOAD_REFUSED or -1 after saying why on the console. */
int linux_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
               const char *cmdline, uint32_t keep);
/* The length of cmdline to hand to a kernel whose header says
 * cmdline_size (0: none): the whole, or the first keep bytes with a word
 * on the console when the boot-once options do not fit; -1 after saying
 * so when not even those do. The boot flow provides it. */
int32_t boot_cmdline_length(uint32_t cmdline_size, const char *cmdline, uint32_t keep);
/* Starts the kernel linux_load prepared; returns only when it could not
 * (or the started program ended), after saying so. */
void linux_start(void);

/* The same for an entry that hands over to another program: a BIOS
 * chainload value, an EFI efi program. */
int hand_over_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e);
void hand_over_start(void);

/* Nothing can be booted: after a key, back to the firmware. */
__attribute__((noreturn)) void firmware_give_up(void);

#endif
