/* The pure part of starting Linux: where the kernel and its initrd go in
 * the PC's memory (from the memory map and the kernel's header, for the
 * BIOS's x86 boot protocol), how long a command line the kernel takes
 * (under either firmware), and the command-line options the loader itself
 * must act on. The same source builds freestanding for the loader and hosted
 * for the tests: only <stdint.h> and <stdbool.h>, no 64-bit division. */
#ifndef KIT_LOADER_LINUX_PLAN_H
#define KIT_LOADER_LINUX_PLAN_H

#include <stdbool.h>
#include <stdint.h>

/* The loader reaches memory through 32-bit addresses: below this. */
#define MEM_PLAN_TOP 0xfffff000u

/* Usable memory [start, end), as E820 reports it, cut at MEM_PLAN_TOP: in
 * any order, adjacent or overlapping ranges allowed. */
struct mem_range {
    uint32_t start, end;
};

/* Takes the reserved range [start, end) out of the n usable ranges (room
 * for max): what firmware reserves wins over a usable range it overlaps,
 * as Linux has it. A range split in two needs a second place; without one
 * its upper part is dropped. The new count. */
int mem_plan_reserve(struct mem_range *usable, int n, int max, uint32_t start, uint32_t end);

/* The memory map as the firmware reports it, one range at a time, in any
 * order: type 1 usable, any other type reserved. */
enum { MEM_MAP_MAX = 64 };
struct mem_map {
    struct mem_range usable[MEM_MAP_MAX], reserved[MEM_MAP_MAX];
    int usable_count, reserved_count;
};
/* Adds len bytes from start (64-bit, as E820 has them), cut at
 * MEM_PLAN_TOP; ranges beyond MEM_MAP_MAX of a kind are left out. */
void mem_map_add(struct mem_map *m, uint64_t start, uint64_t len, uint32_t type);
/* Takes every reserved range out of the usable ones: usable then holds
 * only memory no reserved range overlaps. The usable count. */
int mem_map_finish(struct mem_map *m);

/* What the kernel's real-mode header says about its placement, and where
 * the loader puts the protected-mode part. */
struct kernel_layout {
    uint32_t load;       /* load address of the protected-mode part */
    uint32_t size;       /* its size in bytes */
    uint32_t init_size;  /* init_size: memory the kernel needs from its start */
    uint32_t alignment;  /* kernel_alignment (0 taken as 1) */
    uint64_t pref;       /* pref_address */
    bool relocatable;    /* relocatable_kernel */
    uint32_t initrd_max; /* initrd_addr_max: the highest byte an initrd may use */
};

enum {
    MEM_PLAN_OK = 0,
    MEM_PLAN_NO_IMAGE = -1,  /* the protected-mode part does not fit at load */
    MEM_PLAN_NO_WINDOW = -2, /* no usable memory for init_size at the start */
    MEM_PLAN_NO_INITRD = -3, /* no room for the initrd outside the two */
};

struct mem_plan {
    uint32_t window_start, window_end; /* the kernel's own memory while it starts */
    uint32_t initrd_at;                /* 0 when there is no initrd */
};

/* The placement fields of a kernel's real-mode header (setup: its first
 * 0x268 bytes), for size bytes of protected-mode code loaded at load. */
void linux_header_layout(const uint8_t *setup, uint32_t load, uint32_t size,
                         struct kernel_layout *k);

/* The kernel's runtime start as its own code computes it: a relocatable
 * kernel runs at its load address rounded up to kernel_alignment, but
 * never below pref_address; any other kernel at pref_address (or where it
 * was loaded, when the header names none). */
uint64_t mem_plan_runtime_start(const struct kernel_layout *k);

/* Plans the boot: the protected-mode part at k->load and the kernel's
 * window of init_size bytes from its runtime start must both lie in usable
 * memory; the initrd (initrd_size bytes, 0 for none) goes as high as
 * possible, 4 KiB aligned, above 1 MiB, below MEM_PLAN_TOP and
 * initrd_addr_max, overlapping neither. Fills *out and returns MEM_PLAN_OK, or the first
 * thing that does not fit. */
int mem_plan_linux(const struct mem_range *usable, int n, const struct kernel_layout *k,
                   uint32_t initrd_size, struct mem_plan *out);

/* The longest command line the loader hands to any kernel, NUL included;
 * each kernel's own limit (its header's cmdline_size) may be lower. */
#define LINUX_CMDLINE_MAX 4096u

/* The longest command line, NUL not counted, a kernel takes whose header
 * says cmdline_size (0 for a header without the field). */
uint32_t linux_cmdline_limit(uint32_t cmdline_size);

enum {
    LINUX_CMDLINE_FITS = 0,
    LINUX_CMDLINE_ONCE_DROPPED = 1, /* the boot-once options are left out */
    LINUX_CMDLINE_TOO_LONG = -1,    /* even the entry's own line is too long */
};

/* Fits a command line of len bytes, whose first keep bytes are the entry's
 * own (or the edited) line and the rest boot-once options, to limit bytes:
 * the whole when it fits, else the first keep. *out_len is the length to
 * pass (untouched when too long). */
int linux_cmdline_fit(uint32_t limit, uint32_t len, uint32_t keep, uint32_t *out_len);

/* The video mode of the last vga= option in the command line (len bytes):
 * "normal" 0xffff, "ext" 0xfffe, "ask" 0xfffd, or a number in C notation
 * (decimal, 0x hexadecimal, 0 octal) up to 0xffff. 1 and *mode set when
 * the line has one; 0 when it has none; -1 when the last one is none of
 * these (*mode untouched). */
int linux_vga_mode(const char *line, uint32_t len, uint16_t *mode);

#endif
