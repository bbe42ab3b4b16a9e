/* The fixed layout of the PC BIOS boot images: where the boot sector and
 * the loader image keep what the installer patches, and the low-memory map
 * the loader runs in. Each fact is written here once.
 *
 * The C and C++ code includes this file. The build turns it into layout.inc
 * for nasm (boot.asm, loader/bios/entry.asm) and layout.ld for the linker
 * (loader/bios/loader.ld) through images/layout.cmake, which is why it holds
 * only lines "#define NAME VALUE" with an optional comment after them: VALUE
 * is an integer expression of numbers (decimal or 0x) and the names defined
 * above it, with + - * / and parentheses. images/tools/check_layout checks
 * the built images against it. */
#ifndef KIT_IMAGES_LAYOUT_H
#define KIT_IMAGES_LAYOUT_H

/* The loader image, and the loader file: the image and two ADV sectors. */
#define LOADER_IMAGE_SIZE 36864
#define LOADER_IMAGE_SECTORS (LOADER_IMAGE_SIZE / 512)
#define LOADER_ADV_SECTORS 2
#define LOADER_FILE_SECTORS (LOADER_IMAGE_SECTORS + LOADER_ADV_SECTORS)
#define LOADER_BASE 0x8000 /* where the boot sector loads sector 0, and where it is linked */

/* The patch area: its signature, which the image's 32-bit words also add up
 * to once patched, and its fields relative to it. */
#define PATCH_AREA_OFFSET 24
#define PATCH_AREA_SIGNATURE 0x3EB202FE
#define LOADER_BOOT_SIGNATURE 0x6F42F3A1 /* what the boot sector tests in sector 0 */
#define PA_SIGNATURE 0
#define PA_BOOT_SIGNATURE 4
#define PA_IMAGE_SECTORS 8     /* 16-bit */
#define PA_ADV_SECTOR_COUNT 10 /* 16-bit */
#define PA_IMAGE_WORDS 12      /* 32-bit words the checksum adds up */
#define PA_IMAGE_CHECKSUM 16
#define PA_MAX_SECTORS_PER_READ 20 /* 16-bit */
#define PA_EXTENSION_OFFSET 22     /* 16-bit image offset of the patch extension */
#define PA_SIZE 24

/* The extent table in sector 0 and the first sectors after it: slots of a
 * 64-bit first sector and a 16-bit count, each at most MAX_EXTENT_SECTORS
 * (one read stays below 64 KiB). Sector 0 and the table end the image's
 * head. */
#define LOADER_EXTENTS_OFFSET 494
#define LOADER_EXTENT_SLOTS 192
#define SECTOR_EXTENT_SIZE 10
#define MAX_EXTENT_SECTORS 127
#define LOADER_HEAD_SIZE (LOADER_EXTENTS_OFFSET + LOADER_EXTENT_SLOTS * SECTOR_EXTENT_SIZE)

/* The patch extension: 11 16-bit words, then the install directory and the
 * btrfs subvolume, NUL-terminated. */
#define PATCH_EXTENSION_OFFSET 12454
#define PX_ADV_SECTORS_OFFSET 0
#define PX_DIRECTORY_OFFSET 2
#define PX_DIRECTORY_SIZE 4
#define PX_SUBVOLUME_OFFSET 6
#define PX_SUBVOLUME_SIZE 8
#define PX_EXTENTS_OFFSET 10
#define PX_EXTENT_SLOTS 12
#define PX_BOOT_LBA_LOW_OFFSET 14
#define PX_BOOT_LBA_HIGH_OFFSET 16
#define PX_RAID_PATCH_OFFSET 18
#define PX_SIZE 22
#define INSTALL_DIRECTORY_OFFSET (PATCH_EXTENSION_OFFSET + PX_SIZE)
#define INSTALL_DIRECTORY_SIZE 256
#define INSTALL_SUBVOLUME_OFFSET (INSTALL_DIRECTORY_OFFSET + INSTALL_DIRECTORY_SIZE)
#define INSTALL_SUBVOLUME_SIZE 256
#define PATCH_EXTENSION_END (INSTALL_SUBVOLUME_OFFSET + INSTALL_SUBVOLUME_SIZE)

/* The device sector numbers of the two ADV sectors, two 64-bit words. */
#define LOADER_ADV_SECTORS_OFFSET 14232
#define LOADER_ADV_SECTORS_SIZE 16

/* The boot sector: the operands of its loads of the loader's first sector
 * (low and high 32 bits) and its RAID patch point (CD 16, or CD 18). */
#define BOOT_LBA_LOW_OFFSET 282
#define BOOT_LBA_HIGH_OFFSET 288
#define BOOT_RAID_PATCH_OFFSET 458

/* Low memory while the loader runs (flat addresses). */
#define BOOT_INFO_ADDR 0x500 /* what sector 0 learned: struct boot_info */
#define BI_PART_START 0      /* 32-bit partition start */
#define BI_DRIVE 4
#define BI_LBA 5
#define BI_SPT 6    /* 16-bit */
#define BI_HEADS 8  /* 16-bit */
#define BI_TRIES 10 /* the fields from here on are sector 0's own */
#define BI_DEST 12
#define BI_LEFT 14
#define BI_COUNT 16
#define LOW_SCRATCH_ADDR 0x600 /* 256 bytes for BIOS packets */
#define LOW_SCRATCH_SIZE 256
/* The stack ends a page below the boot sector at 0x7C00: an emulator that
 * finds code it ran in the page of the stack takes every push and call a
 * slow way, checking whether the write changed code. */
#define LOADER_STACK_TOP 0x7000  /* the stack grows down from here */
#define CHAIN_STACK_TOP 0x7C00   /* SS:SP for a boot sector the loader starts */
#define LOADER_BSS_START 0x11000 /* zeroed at start, after the image */
#define BOUNCE_ADDR 0x20000      /* 64 KiB disk buffer, after the zeroed data */
#define BOUNCE_SECTORS 127
#define LOADER_RUN_BASE 0x30000 /* where the unpacked C code and data run */
#define LOADER_RUN_SIZE 0x10000
#define HEAP_START (LOADER_RUN_BASE + LOADER_RUN_SIZE)
#define HEAP_END 0x80000
#define LINUX_SETUP_ADDR 0x80000 /* the Linux real-mode kernel, 64 KiB */

#endif
