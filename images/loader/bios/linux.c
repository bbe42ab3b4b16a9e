#include "images/loader/core/firmware.h"

#include "images/entries/entry_file.h"
#include "images/loader/bios/bios.h"
#include "images/loader/core/linux_plan.h"
#include "images/loader/core/console.h"
#include "images/loader/core/mem.h"

/* Offsets in the kernel's real-mode header. */
enum {
    H_SETUP_SECTS = 0x1f1,
    H_VID_MODE = 0x1fa,
    H_BOOT_FLAG = 0x1fe,
    H_MAGIC = 0x202,
    H_VERSION = 0x206,
    H_TYPE_OF_LOADER = 0x210,
    H_LOADFLAGS = 0x211,
    H_RAMDISK_IMAGE = 0x218,
    H_RAMDISK_SIZE = 0x21c,
    H_HEAP_END = 0x224,
    H_CMD_LINE_PTR = 0x228,
    H_CMDLINE_SIZE = 0x238,
    HEADER_END = 0x268,
};

enum {
    LOADED_HIGH = 0x01,
    CAN_USE_HEAP = 0x80,
    KERNEL_BASE = 0x100000,
    SETUP_MAX = 0x8000,       /* setup code below the heap */
    HEAP_END_OFFSET = 0xde00, /* the setup's stack and heap end here */
    CMDLINE_OFFSET = 0xe000,  /* the command line, up to the 64 KiB end */
};

_Static_assert(CMDLINE_OFFSET + LINUX_CMDLINE_MAX <= 0x10000,
               "the command line ends the setup's 64 KiB");

static struct mem_map map;

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t *p, uint32_t v)
{
    put16(p, (uint16_t)v);
    put16(p + 2, (uint16_t)(v >> 16));
}

/* The usable memory from INT 15h E820h less every range reported as
 * anything else, or from E801h when E820h fails. */
static void read_memory_map(void)
{
    map.usable_count = map.reserved_count = 0;
    struct bios_regs r = {0};
    uint8_t *buf = LOW_SCRATCH + 64;
    for (int i = 0; i < 128; ++i) {
        memset(buf, 0, 24);
        buf[20] = 1; /* ACPI 3 attribute: valid */
        r.eax = 0xe820;
        r.edx = 0x534d4150; /* "SMAP" */
        r.ecx = 24;
        r.edi = (uint32_t)buf;
        r.es = 0;
        bios_int(0x15, &r);
        if (r.eflags & EFLAGS_CF || r.eax != 0x534d4150)
            break;
        if (r.ecx < 24 || (buf[20] & 1)) /* else the entry is to be ignored */
            mem_map_add(&map, fs_le64(buf), fs_le64(buf + 8), fs_le32(buf + 16));
        if (!r.ebx)
            break;
    }
    if (mem_map_finish(&map))
        return;
    memset(&r, 0, sizeof r);
    r.eax = 0xe801;
    bios_int(0x15, &r);
    if (r.eflags & EFLAGS_CF)
        return;
    uint32_t below16 = r.ecx ? r.ecx : r.eax, above16 = r.ecx ? r.edx : r.ebx;
    mem_map_add(&map, KERNEL_BASE, (uint64_t)(below16 & 0xffff) << 10, 1);
    mem_map_add(&map, 0x1000000, (uint64_t)(above16 & 0xffff) << 16, 1);
}

static int open_file(struct fs_volume *v, const char *root, const char *path, struct fs_file *f)
{
    static char full[ENTRY_FULL_PATH_SIZE];
    int r = entry_file_open(v, root, path, full, f);
    if (r < 0) {
        console_printf("Cannot open %s: %s\n", full, fs_error_text(r));
        return -1;
    }
    return 0;
}

/* Reads len bytes of f from offset into memory at dst. */
static int read_at(struct fs_volume *v, const struct fs_file *f, const char *name, uint64_t offset,
                   uint8_t *dst, uint32_t len)
{
    while (len) {
        uint32_t piece = len < 0x400000 ? len : 0x400000;
        int32_t got = v->ops->read(v, f, offset, dst, piece);
        if (got <= 0) {
            console_printf("Cannot read %s: %s\n", name,
                           got < 0 ? fs_error_text(got) : "file ends early");
            return -1;
        }
        offset += (uint32_t)got;
        dst += got;
        len -= (uint32_t)got;
    }
    return 0;
}

/* Checks the header at the start of setup (already read) and returns the
 * size of the real-mode part, or 0. */
static uint32_t check_header(const uint8_t *setup, const struct fs_file *f, const char *name)
{
    if (fs_le16(setup + H_BOOT_FLAG) != 0xaa55 || fs_memcmp(setup + H_MAGIC, "HdrS", 4)) {
        console_printf("%s is not a Linux kernel (bzImage)\n", name);
        return 0;
    }
    uint16_t version = fs_le16(setup + H_VERSION);
    if (version < 0x020a || !(setup[H_LOADFLAGS] & LOADED_HIGH)) {
        console_printf("%s: boot protocol %u.%02u, the loader needs 2.10 or later\n", name,
                       (uint32_t)version >> 8, (uint32_t)version & 0xff);
        return 0;
    }
    uint32_t sects = setup[H_SETUP_SECTS] ? setup[H_SETUP_SECTS] : 4;
    uint32_t size = (sects + 1) * 512;
    if (size > SETUP_MAX || size >= f->size) {
        console_printf("%s: real-mode part of %u bytes does not fit\n", name, size);
        return 0;
    }
    return size;
}

struct initrd_plan {
    struct fs_file files[ENTRY_INITRDS];
    uint32_t total;
};

static int plan_initrds(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
                        struct initrd_plan *plan)
{
    plan->total = 0;
    for (int i = 0; i < e->initrd_count; ++i) {
        if (open_file(v, prefix, e->initrd[i], &plan->files[i]) < 0)
            return -1;
        uint64_t next = (((uint64_t)plan->total + 3) & ~3ull) + plan->files[i].size;
        if (next > 0xf0000000u) {
            console_printf("%s: initrd too large\n", e->initrd[i]);
            return -1;
        }
        plan->total = (uint32_t)next;
    }
    return 0;
}

static int load_initrds(struct fs_volume *v, const struct boot_entry *e,
                        const struct initrd_plan *plan, uint8_t *at)
{
    uint32_t off = 0;
    for (int i = 0; i < e->initrd_count; ++i) {
        uint32_t aligned = (off + 3) & ~3u;
        memset(at + off, 0, aligned - off);
        off = aligned;
        console_printf("Loading %s\n", e->initrd[i]);
        if (read_at(v, &plan->files[i], e->initrd[i], 0, at + off, (uint32_t)plan->files[i].size) <
            0)
            return -1;
        off += (uint32_t)plan->files[i].size;
    }
    return 0;
}

static int low_memory_ok(void)
{
    struct bios_regs r = {0};
    bios_int(0x12, &r);
    uint32_t kib = r.eax & 0xffff;
    if (kib * 1024 < LINUX_SETUP + 0x10000) {
        console_printf("Too little low memory for the kernel's setup (%u KiB)\n", kib);
        return 0;
    }
    return 1;
}

/* Where the kernel and the initrd go; 0 when they fit. */
static int plan_memory(const uint8_t *setup, uint32_t kernel_size, uint32_t initrd_size,
                       uint32_t *initrd_at)
{
    struct kernel_layout k;
    struct mem_plan p;
    linux_header_layout(setup, KERNEL_BASE, kernel_size, &k);
    read_memory_map();
    int r = mem_plan_linux(map.usable, map.usable_count, &k, initrd_size, &p);
    *initrd_at = p.initrd_at;
    if (r == MEM_PLAN_NO_INITRD)
        console_printf("Too little memory for the initrd (%u KiB) beside the kernel\n",
                       initrd_size >> 10);
    else if (r < 0)
        console_printf("Too little memory: the kernel needs %u KiB from %u KiB\n",
                       (r == MEM_PLAN_NO_IMAGE ? kernel_size : k.init_size) >> 10,
                       (r == MEM_PLAN_NO_IMAGE ? KERNEL_BASE : p.window_start) >> 10);
    return r;
}

/* vga= goes into the header, read by the kernel's setup before the
 * command line. */
static void set_video_mode(uint8_t *setup, const char *line, uint32_t len)
{
    uint16_t mode;
    int r = linux_vga_mode(line, len, &mode);
    if (r > 0)
        put16(setup + H_VID_MODE, mode);
    else if (r < 0)
        console_puts("vga= not understood, ignored\n");
}

int linux_load(struct fs_volume *v, const char *prefix, const struct boot_entry *e,
               const char *cmdline, uint32_t keep)
{
    static struct initrd_plan plan;
    struct fs_file kernel;
    uint8_t *setup = (uint8_t *)LINUX_SETUP;
    if (!low_memory_ok() || open_file(v, prefix, e->linux_path, &kernel) < 0)
        return -1;
    if (kernel.size < 1024 || kernel.size > 0x7fffffff) {
        console_printf("%s is not a Linux kernel (bzImage)\n", e->linux_path);
        return -1;
    }
    if (read_at(v, &kernel, e->linux_path, 0, setup, 1024) < 0)
        return -1;
    uint32_t setup_size = check_header(setup, &kernel, e->linux_path);
    if (!setup_size)
        return -1;
    int32_t line_len = boot_cmdline_length(fs_le32(setup + H_CMDLINE_SIZE), cmdline, keep);
    if (line_len < 0 || plan_initrds(v, prefix, e, &plan) < 0)
        return -1;
    uint32_t kernel_size = (uint32_t)kernel.size - setup_size, initrd_at;
    if (plan_memory(setup, kernel_size, plan.total, &initrd_at) < 0)
        return -1;

    console_printf("Loading %s\n", e->linux_path);
    if (read_at(v, &kernel, e->linux_path, 1024, setup + 1024, setup_size - 1024) < 0 ||
        read_at(v, &kernel, e->linux_path, setup_size, (uint8_t *)KERNEL_BASE, kernel_size) < 0)
        return -1;
    if (plan.total && load_initrds(v, e, &plan, (uint8_t *)initrd_at) < 0)
        return -1;

    char *line = (char *)(LINUX_SETUP + CMDLINE_OFFSET);
    memcpy(line, cmdline, (uint32_t)line_len);
    line[line_len] = 0;
    set_video_mode(setup, line, (uint32_t)line_len);
    setup[H_TYPE_OF_LOADER] = 0xff;
    setup[H_LOADFLAGS] |= CAN_USE_HEAP;
    put16(setup + H_HEAP_END, HEAP_END_OFFSET);
    put32(setup + H_CMD_LINE_PTR, LINUX_SETUP + CMDLINE_OFFSET);
    put32(setup + H_RAMDISK_IMAGE, initrd_at);
    put32(setup + H_RAMDISK_SIZE, plan.total);
    return 0;
}

void linux_start(void)
{
    console_printf("Starting Linux\n");
    linux_enter(LINUX_SETUP >> 4, CMDLINE_OFFSET);
}
