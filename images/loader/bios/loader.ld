/* The loader image: 36864 bytes linked to run at 0x8000. The installer
 * finds its fields through the patch area at image offset 24 and the patch
 * extension at 12454, so those regions stay where they are. The image's
 * own code there is the first sector, the real-mode services and the
 * unpacker; the C code and its data are linked to run at run_base and are
 * kept packed in the free room of the regions (store_low, store_mid,
 * store_high), where images/tools/pack_loader puts them after the link. */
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
    /* Where the unpacked C code and data run. */
    run    (rwx) : ORIGIN = 0x30000,        LENGTH = 0x10000
}

run_base = ORIGIN(run);
run_limit = LENGTH(run);

SECTIONS {
    .head : { KEEP(*(.head)) } > head
    /* Real-mode code and its data must stay below 0x10000. */
    .low : {
        KEEP(*(.text16)) KEEP(*(.data16))
        *unpack.c.o(.text .text.* .rodata .rodata.* .data .data.*)
        . = ALIGN(4);
        store_low = .;
        . = ORIGIN(low) + LENGTH(low);
    } > low
    store_low_size = ORIGIN(low) + LENGTH(low) - store_low;
    .pext : { KEEP(*(.patchext)) } > pext
    .mid : {
        store_mid = .;
        . = ORIGIN(mid) + LENGTH(mid);
    } > mid
    store_mid_size = LENGTH(mid);
    .advp : { KEEP(*(.advptr)) } > advp
    .high : {
        store_high = .;
        . = ORIGIN(high) + LENGTH(high);
    } > high
    store_high_size = LENGTH(high);
    .run : { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*) } > run
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    } > bss
    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
