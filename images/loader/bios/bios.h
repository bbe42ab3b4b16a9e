/* The loader's view of the PC: what sector 0 handed over, BIOS calls from
 * protected mode, and the fixed places in low memory. */
#ifndef KIT_LOADER_BIOS_H
#define KIT_LOADER_BIOS_H

#include <stdint.h>

/* Filled by sector 0 at 0x500 (see entry.asm). */
struct boot_info {
    uint32_t part_start; /* partition start, in sectors */
    uint8_t drive;       /* BIOS drive number */
    uint8_t lba;         /* 1 when extended disk services exist */
    uint16_t spt;        /* sectors per track (CHS only) */
    uint16_t heads;      /* heads (CHS only) */
};

struct bios_regs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    uint16_t ds, es;
    uint32_t eflags;
};

enum { EFLAGS_CF = 1, EFLAGS_ZF = 0x40 };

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

/* Fixed places in memory. */
#define LOW_SCRATCH ((uint8_t *)0x600)       /* 256 bytes for BIOS packets */
#define BOUNCE ((uint8_t *)0x20000)          /* 64 KiB disk buffer */
#define BOUNCE_SECTORS 127
#define HEAP_START 0x40000u   /* below: the unpacked code */
#define HEAP_END 0x80000u
#define LINUX_SETUP 0x80000u                 /* real-mode kernel, 64 KiB */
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
