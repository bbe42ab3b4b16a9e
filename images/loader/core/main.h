/* The shared boot flow. */
#ifndef KIT_LOADER_MAIN_H
#define KIT_LOADER_MAIN_H

/* Runs the boot flow once the firmware side has set up its console and
 * disks: the ADV, the entries, boot-once, the menu, the start. Returns
 * never: what cannot be booted ends in firmware_give_up. */
__attribute__((noreturn)) void boot_main(void);

#endif
