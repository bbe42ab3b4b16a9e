/* The loader image: 36864 bytes linked to run at 0x8000. The installer
 * finds its fields through the patch area at image offset 24 and the patch
 * extension at 12454, so those regions stay where they are; code and data
 * fill the room between them, each input section in the first region with
 * space for it (ld's --enable-non-contiguous-regions). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(image_start)

MEMORY {
    head   (rwx) : ORIGIN = 0x8000,         LENGTH = 2414
    low    (rwx) : ORIGIN = 0x8000 + 2414,  LENGTH = 12454 - 2414
    pext   (rw)  : ORIGIN = 0x8000 + 12454, LENGTH = 534
    mid    (rwx) : ORIGIN = 0x8000 + 12988, LENGTH = 14232 - 12988
    advp   (rw)  : ORIGIN = 0x8000 + 14232, LENGTH = 16
    high   (rwx) : ORIGIN = 0x8000 + 14248, LENGTH = 36864 - 14248
    /* Zeroed at start, after the image. */
    bss    (rw)  : ORIGIN = 0x11000,        LENGTH = 0x20000 - 0x11000
}

SECTIONS {
    .head : { KEEP(*(.head)) } > head
    /* Real-mode code and its data must stay below 0x10000. */
    .low : {
        KEEP(*(.text16)) KEEP(*(.data16))
        *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*)
    } > low
    .pext : { KEEP(*(.patchext)) } > pext
    .mid : { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) } > mid
    .advp : { KEEP(*(.advptr)) } > advp
    .high : { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) } > high
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    } > bss
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
