/* Handing over to another system's boot code: the entries with a chainload
 * line ("hdN [P]", see entry_chainload_target). */
#ifndef KIT_LOADER_CHAINLOAD_H
#define KIT_LOADER_CHAINLOAD_H

/* Reads the boot sector the value names: the first sector of BIOS disk N
 * (drive 0x80 + N), or the first sector of partition P (1-4) of that
 * disk's partition table, and checks its 0x55AA signature. 0 when it is
 * ready to start; -1 after saying why on the console. */
int chainload_load(const char *value);

/* Starts the sector chainload_load read to 0000:7C00 with DL = the drive
 * and, for a partition, DS:SI = DS:BP = its entry in a copy of the disk's
 * first sector at 0000:0600 (at 0x7BE + 16 * (P - 1)), marked active, as
 * a master boot record hands over; the screen is reset to text mode 3
 * first. */
__attribute__((noreturn)) void chainload_start(void);

#endif
