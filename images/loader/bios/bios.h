/* The loader's view of the PC: what sector 0 handed over, BIOS calls from
 * protected mode, and the fixed places in low memory. */
#ifndef KIT_LOADER_BIOS_H
#define KIT_LOADER_BIOS_H

#include <stddef.h>
#include <stdint.h>

#include "images/layout.h"

/* Filled by sector 0 at BOOT_INFO_ADDR (see entry.asm). */
struct boot_info {
    uint32_t part_start; /* partition start, in sectors */
    uint8_t drive;       /* BIOS drive number */
    uint8_t lba;         /* 1 when extended disk services exist */
    uint16_t spt;        /* sectors per track (CHS only) */
    uint16_t heads;      /* heads (CHS only) */
};
#ifndef __cplusplus /* checked where the loader is built, in C */
_Static_assert(offsetof(struct boot_info, part_start) == BI_PART_START &&
                   offsetof(struct boot_info, drive) == BI_DRIVE &&
                   offsetof(struct boot_info, lba) == BI_LBA &&
                   offsetof(struct boot_info, spt) == BI_SPT &&
                   offsetof(struct boot_info, heads) == BI_HEADS,
               "struct boot_info is not what sector 0 writes");
#endif

struct bios_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    uint16_t ds, es;
    uint32_t eflags;
};

enum { EFLAGS_CF = 1, EFLAGS_ZF = 0x40 };

/* entry.asm's functions below take their arguments in EAX and EDX, as all
 * of the loader's C code does (-mregparm=3). */
/* Runs software interrupt vector in real mode with *regs. Only memory below
 * 0x10000 can be named by segment 0 pointers; use the low buffers below. */
void bios_int(int vector, struct bios_regs *regs);
/* Waits in real mode for the next interrupt (a timer tick at the latest). */
void bios_idle(void);
/* Enters a Linux real-mode setup at segment:0x200 (segment + 0x20 : 0). */
__attribute__((noreturn)) void linux_enter(uint32_t segment, uint32_t stack);
/* Resets the screen to text mode 3 and starts the boot sector at 0000:7C00
 * in real mode with DL = drive, DS:SI = DS:BP = 0000:entry, the other
 * segments 0, SS:SP = 0000:7C00, interrupts on. */
__attribute__((noreturn)) void chain_enter(uint32_t drive, uint32_t entry);

/* Fixed places in memory (images/layout.h), as pointers. */
#define LOW_SCRATCH ((uint8_t *)LOW_SCRATCH_ADDR) /* LOW_SCRATCH_SIZE bytes for BIOS packets */
#define BOUNCE ((uint8_t *)BOUNCE_ADDR)           /* BOUNCE_SECTORS sectors */
#define LINUX_SETUP ((uint32_t)LINUX_SETUP_ADDR)  /* real-mode kernel, 64 KiB */
#define BIOS_TICKS (*(volatile uint32_t *)0x46c)
/* The timer ticks 1193182 / 65536 times a second: a tick lasts this many
 * milliseconds, times 65536. */
#define BIOS_TICK_MS_Q16 3599591u

static inline uint8_t inb(uint16_t port)
{
    uint8_t v;
    __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static inline void outb(uint16_t port, uint8_t v)
{
    __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}

#endif
