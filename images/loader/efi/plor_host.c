/* The loader as a PLOR host under UEFI: jpeg.mod, read from the loader's
 * own directory, is loaded with the module loader and bound to the host
 * operations here (buffered files over the loader's readers, memory,
 * errors, debug output, bitmaps and the reader registry); the background
 * is decoded through the reader registered for its extension.
 *
 * The module is built for the System V calling convention: every host
 * operation it calls is sysv_abi, and so are the calls into it. The two
 * variadic operations reach C through small assembly entries that keep the
 * register arguments for the formatter. */
#include "host/plor.h"
#include "images/loader/core/console.h"
#include "images/loader/core/mem.h"
#include "images/loader/core/plor_module.h"
#include "images/loader/efi/efi.h"
#include "images/loader/efi/gop.h"

/* Runs a decoder module for one background picture and hands the decoded bitmap to the caller.
   plor_background loads the module and calls its init, during which readers join the list through
   host_register; it then picks one by the end of the file name and calls it. That reader calls
   back into the host operations for file data, memory and the bitmap. files_volume is set just
   around the reader's call, and plor_errno and message are cleared before it, so the console line
   tells of this picture. A successful bitmap outlives the module. */
#define SYSV __attribute__((sysv_abi))

/* Limits in bytes. The two file limits also keep every size within the uint32_t and int32_t casts
   around fs_read_all; BITMAP_MAX caps a single host_malloc as well. */
enum {
    EFI_LOADER_CODE = 1,
    MODULE_FILE_MAX = 4u << 20,
    PICTURE_FILE_MAX = 32u << 20,
    BITMAP_MAX = 64u << 20,
};

const char *efi_directory(void);

/* Bound into the module by address, so both sides read and write this same variable. */
plor_err_t plor_errno;
static char message[160];
static struct fs_volume *files_volume;
/* Head of the list, linked through the readers' own next fields: nothing is allocated or copied
   here. */
static struct plor_video_bitmap_reader *readers;

/* ---- Errors: plor_error(code, format, ...) ---------------------------- */

static void put(uint32_t *n, char ch)
{
    /* Holds back one byte for the terminator: n stops at 159, so format can always store the 0 at
       message[n]. Further characters are dropped. */
    if (*n + 1 < sizeof message)
        message[(*n)++] = ch;
}

/* Argument k of a call whose first two are the code and the format. */
static uint64_t arg(const uint64_t *regs, const uint64_t *stack, uint32_t k)
{
    /* regs holds four saved registers, so argument 3 is regs[3] and argument 4 is stack[0]. */
    return k < 4 ? regs[k] : stack[k - 4];
}

/* Formats into message, ending after 16 arguments even if text remains. The host's own calls pass
   null for regs and stack, so their texts must not contain a conversion. */
static void format(const char *f, const uint64_t *regs, const uint64_t *stack)
{
    uint32_t n = 0, k = 0;
    for (; *f && k < 16; f++) {
        if (*f != '%') {
            put(&n, *f);
            continue;
        }
        int longer = 0;
        /* Width digits are skipped, not applied: %08lx prints like %lx. An l or z marks the
           argument as 64 bits wide. */
        while (*++f == 'l' || *f == 'z' || (*f >= '0' && *f <= '9'))
            longer |= *f == 'l' || *f == 'z';
        if (*f == '%' || !*f) {
            put(&n, '%');
            /* A lone % at the end of the format is printed as it is; leaving here keeps the loop's
               f++ from stepping past the terminator. */
            if (!*f)
                break;
            continue;
        }
        uint64_t v = arg(regs, stack, k++);
        if (*f == 's') {
            const char *s = v ? (const char *)(uintptr_t)v : "(null)";
            /* At most 96 bytes of a string are taken, so one long path leaves room for the text
               after it. */
            for (uint32_t i = 0; s[i] && i < 96; i++)
                put(&n, s[i]);
        } else if (*f == 'c') {
            put(&n, (char)v);
        } else {
            /* The upper half of a register carrying a 32-bit argument is undefined, so it is
               rebuilt before use: 0xffffffff gives -1 for %d and 4294967295 for %u. This has to
               precede the sign test below. */
            int base = *f == 'x' || *f == 'X' || *f == 'p' ? 16 : 10;
            if (!longer && *f == 'd')
                v = (uint64_t)(int64_t)(int32_t)v;
            else if (!longer && *f != 'p')
                v = (uint32_t)v;
            if (*f == 'd' && (int64_t)v < 0) {
                put(&n, '-');
                /* Negating as unsigned also gives the right magnitude for the lowest 64-bit value. */
                v = -v;
            }
            char digits[24];
            int d = 0;
            /* Digits come out lowest first and are printed backwards; running the body once before
               the test makes 0 print as "0". The longest 64-bit decimal has 20 digits, which fits
               in 24. */
            do {
                digits[d++] = "0123456789abcdef"[v % (uint64_t)base];
                v /= (uint64_t)base;
            } while (v);
            while (d)
                put(&n, digits[--d]);
        }
    }
    message[n] = 0;
}

/* Called by the entry below with the code, the format, the four register
 * arguments after them and the arguments on the caller's stack. */
int plor_error_c(int code, const char *f, const uint64_t *regs, const uint64_t *stack);
/* The text is written only while plor_errno is clear, so message keeps the first cause while the
   code follows the latest error. Returning the code lets callers report and return in one
   statement. */
int plor_error_c(int code, const char *f, const uint64_t *regs, const uint64_t *stack)
{
    if (plor_errno == PLOR_ERR_NONE)
        format(f ? f : "", regs, stack);
    plor_errno = code;
    return code;
}

/* System V: code in edi, format in rsi, then rdx, rcx, r8, r9 and the
 * stack; the C function above takes the Microsoft convention. */
__asm__(".text\n"
        ".globl plor_error_entry\n"
        "plor_error_entry:\n"
        "  push %rbp\n"
        "  mov %rsp, %rbp\n"
        "  sub $80, %rsp\n"
        "  mov %rdx, 32(%rsp)\n"
        "  mov %rcx, 40(%rsp)\n"
        "  mov %r8, 48(%rsp)\n"
        "  mov %r9, 56(%rsp)\n"
        "  mov %edi, %ecx\n"
        "  mov %rsi, %rdx\n"
        "  lea 32(%rsp), %r8\n"
        "  lea 16(%rbp), %r9\n"
        "  call plor_error_c\n"
        "  leave\n"
        "  ret\n");
/* Only its address is used, for the binding, so the real arguments are not declared. In the entry,
   the low 32 of the 80 bytes are the shadow space the Microsoft convention demands, and the
   register arguments sit above them. After the push, the caller's stack arguments start 16 bytes
   above rbp, past the saved rbp and the return address, and 80 keeps the stack 16-byte aligned for
   the call. */
void plor_error_entry(void);

/* Debug lines are not shown at boot: the variadic arguments are not read. */
SYSV static void host_dprintf(const char *file, int line, const char *debug_class, const char *fmt)
{
    (void)file, (void)line, (void)debug_class, (void)fmt;
}

/* ---- Memory ------------------------------------------------------------ */

SYSV static void *host_malloc(size_t size)
{
    void *p = 0;
    /* A request for 0 bytes allocates 1, so a null result means failure and nothing else. */
    if (size > BITMAP_MAX ||
        efi_bs->allocate_pool(EFI_LOADER_DATA, size ? size : 1, &p) != EFI_SUCCESS) {
        plor_error_c(PLOR_ERR_OUT_OF_MEMORY, "out of memory", 0, 0);
        return 0;
    }
    return p;
}

SYSV static void *host_zalloc(size_t size)
{
    void *p = host_malloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

SYSV static void host_free(void *block)
{
    if (block)
        efi_bs->free_pool(block);
}

/* The loader's memset takes the Microsoft convention, so the module cannot be bound to it
   directly. */
SYSV static void *host_memset(void *block, int value, size_t size)
{
    return memset(block, value, size);
}

/* ---- Files: the whole file read at open -------------------------------- */

struct plor_file_private {
    /* Pages from efi_pages, owned by the open file. They are freed by the file's size, with 1
       standing in for 0, so that size must not change while the file is open. */
    uint8_t *data;
};

/* After this returns, reads are plain copies from memory and no longer touch the volume. Any
   nonzero flags are refused. */
SYSV static plor_file_t host_open(const char *name, int flags)
{
    struct fs_file f;
    if (!name || flags || !files_volume) {
        plor_error_c(PLOR_ERR_BAD_ARGUMENT, "bad arguments to buffile_open", 0, 0);
        return 0;
    }
    if (fs_open(files_volume, name, &f) < 0 || f.type != FS_TYPE_FILE) {
        plor_error_c(PLOR_ERR_FILE_NOT_FOUND, "file not found", 0, 0);
        return 0;
    }
    if (f.size > PICTURE_FILE_MAX) {
        plor_error_c(PLOR_ERR_BAD_FILE_TYPE, "file too large", 0, 0);
        return 0;
    }
    /* All three allocations are tried before the one check below; the cleanup can then free them
       all, since each free function accepts null. Zeroed memory also starts the file at offset 0. */
    struct plor_file *file = host_zalloc(sizeof *file);
    struct plor_file_private *p = host_zalloc(sizeof *p);
    uint8_t *data = efi_pages(f.size ? f.size : 1);
    if (!file || !p || !data ||
        fs_read_all(files_volume, &f, data, (uint32_t)f.size) != (int32_t)f.size) {
        host_free(file);
        host_free(p);
        efi_pages_free(data, f.size ? f.size : 1);
        /* If host_zalloc failed above, its "out of memory" text stays in message and only the code
           changes to this one. */
        plor_error_c(PLOR_ERR_IO, "read error", 0, 0);
        return 0;
    }
    p->data = data;
    file->size = f.size;
    file->private_data = p;
    return file;
}

/* Reads move the position on by the whole count, also past the end. */
SYSV static plor_ssize_t host_read(plor_file_t file, void *buffer, size_t len)
{
    if (!file || (!buffer && len)) {
        plor_error_c(PLOR_ERR_BAD_ARGUMENT, "bad arguments to file_read", 0, 0);
        return -1;
    }
    plor_off_t pos = file->offset;
    /* With a size of 100 and an offset of 90, a read of 20 returns 10 bytes and leaves the offset
       at 110, so the next read returns 0. A sum that wraps is held at UINT64_MAX. */
    file->offset = pos + len < pos ? UINT64_MAX : pos + len;
    if (pos >= file->size || !len)
        return 0;
    /* The offset is known to be below the size here, so the subtraction cannot wrap. */
    size_t n = len < file->size - pos ? len : (size_t)(file->size - pos);
    memcpy(buffer, file->private_data->data + pos, n);
    return (plor_ssize_t)n;
}

/* Takes any position unchecked; one at or past the end makes host_read return 0. */
SYSV static plor_off_t host_seek(plor_file_t file, plor_off_t offset)
{
    if (file)
        file->offset = offset;
    return offset;
}

SYSV static plor_err_t host_close(plor_file_t file)
{
    if (file) {
        efi_pages_free(file->private_data->data, file->size ? file->size : 1);
        host_free(file->private_data);
        host_free(file);
    }
    /* Passes on whatever error is already pending, as closing itself reports none. */
    return plor_errno;
}

/* ---- Bitmaps and readers ------------------------------------------------ */

SYSV static plor_err_t host_bitmap_create(struct plor_video_bitmap **bitmap, unsigned width,
                                          unsigned height, unsigned fmt)
{
    /* Past this check *bitmap is cleared at once, so a refusal further down leaves the caller with
       null and not an old pointer. */
    if (!bitmap)
        return plor_error_c(PLOR_ERR_BAD_ARGUMENT, "invalid argument given", 0, 0);
    *bitmap = 0;
    uint64_t bytes = (uint64_t)width * height * 3;
    if (fmt != PLOR_BITMAP_RGB888 || !width || !height)
        return plor_error_c(PLOR_ERR_BAD_ARGUMENT, "bad bitmap", 0, 0);
    /* 4096 x 4096 pixels take 48 MiB and pass; 8192 x 4096 take 96 MiB and are refused. */
    if (bytes > BITMAP_MAX)
        return plor_error_c(PLOR_ERR_OUT_OF_MEMORY, "bitmap too large", 0, 0);
    struct plor_video_bitmap *b = host_zalloc(sizeof *b);
    if (!b)
        return plor_errno;
    if (!(b->data = efi_pages(bytes))) {
        host_free(b);
        return plor_error_c(PLOR_ERR_OUT_OF_MEMORY, "out of memory", 0, 0);
    }
    /* efi_pages does not clear its pages. */
    memset(b->data, 0, bytes);
    b->width = width;
    b->height = height;
    b->format = fmt;
    b->bytes_per_pixel = 3;
    /* Rows have no padding. plor_background insists on this, because struct gop_picture has no
       field for a pitch. */
    b->pitch = width * 3;
    *bitmap = b;
    return PLOR_ERR_NONE;
}

/* Accepts null, which plor_background relies on when no bitmap was made. The page count is worked
   out again from width and height, so these must stay as created. */
SYSV static plor_err_t host_bitmap_destroy(struct plor_video_bitmap *b)
{
    if (b) {
        efi_pages_free(b->data, (uint64_t)b->width * b->height * 3);
        host_free(b);
    }
    return PLOR_ERR_NONE;
}

/* Adds at the front, so of two readers for one extension the later one is found first. The struct
   stays the module's and has to be off the list before the module's memory is released. */
SYSV static void host_register(struct plor_video_bitmap_reader *r)
{
    if (r) {
        r->next = readers;
        readers = r;
    }
}

SYSV static void host_unregister(struct plor_video_bitmap_reader *r)
{
    /* p points at the link leading to the current reader, so removing the head needs no special
       case. A reader that is not listed changes nothing. */
    for (struct plor_video_bitmap_reader **p = &readers; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            return;
        }
}

static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

/* Compares the end of the name with each extension, ignoring ASCII case. For "/bg.JPG" (n = 7) and
   ".jpg" (e = 4), the comparison starts at name[3]. */
static struct plor_video_bitmap_reader *find_reader(const char *name)
{
    size_t n = strlen(name);
    for (struct plor_video_bitmap_reader *r = readers; r; r = r->next) {
        /* A reader without an extension gets n + 1, longer than the name, and so never matches. */
        size_t e = r->extension ? strlen(r->extension) : n + 1, i = 0;
        while (e <= n && i < e && lower(name[n - e + i]) == lower(r->extension[i]))
            i++;
        if (e <= n && i == e)
            return r;
    }
    return 0;
}

/* ---- The module ---------------------------------------------------------- */

#define BIND(name, f)                                                                              \
    {                                                                                              \
        name, (uint64_t)(uintptr_t)(f), 1                                                          \
    }
/* The last value is 1 for functions and 0 for the one variable. A function added here must take
   the System V convention. */
static const struct plor_binding bindings[] = {
    {"plor_errno", (uint64_t)(uintptr_t)&plor_errno, 0},
    BIND("plor_error", plor_error_entry),
    BIND("plor_malloc", host_malloc),
    BIND("plor_zalloc", host_zalloc),
    BIND("plor_free", host_free),
    BIND("plor_memset", host_memset),
    BIND("plor_real_dprintf", host_dprintf),
    BIND("plor_buffile_open", host_open),
    BIND("plor_file_read", host_read),
    BIND("plor_file_seek", host_seek),
    BIND("plor_file_close", host_close),
    BIND("plor_video_bitmap_create", host_bitmap_create),
    BIND("plor_video_bitmap_destroy", host_bitmap_destroy),
    BIND("plor_video_bitmap_reader_register", host_register),
    BIND("plor_video_bitmap_reader_unregister", host_unregister),
};
/* The count 2 in host below belongs to this list and has to change with it. */
static const char *const host_modules[] = {"bufio", "bitmap"};

/* Module memory holds code: loader code pages, which the firmware leaves
 * executable. */
static void *code_pages(uint64_t size)
{
    uint64_t at = 0;
    /* Rounds up to whole 4 KiB pages exactly as efi_pages_free does, which is why that function
       can release these too: 5000 bytes make 2 pages both times. */
    if (efi_bs->allocate_pages(EFI_ALLOCATE_ANY_PAGES, EFI_LOADER_CODE, (size + 4095) >> 12, &at))
        return 0;
    return (void *)(uintptr_t)at;
}

static const struct plor_module_host host = {
    bindings, sizeof bindings / sizeof bindings[0], host_modules, 2, code_pages, efi_pages_free};

/* The attribute belongs to the pointer types: without it the calls into the module would pass
   their arguments in the wrong registers. */
typedef SYSV void (*module_entry)(void);
typedef SYSV plor_err_t (*reader_entry)(struct plor_video_bitmap **, const char *);

/* Whether Secure Boot is on: an unsigned module is then not run. */
static int secure_boot(void)
{
    static const struct efi_guid global = {
        0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
    static const char16 name[] = u"SecureBoot";
    typedef efi_status (*get_variable_fn)(const char16 *, const struct efi_guid *, uint32_t *,
                                          uint64_t *, void *);
    /* The runtime services table is read as an array of pointers: its 24-byte header fills slots 0
       to 2, six time and address-map services fill 3 to 8, and GetVariable is slot 9. */
    get_variable_fn get = (get_variable_fn)((void **)efi_st->runtime_services)[9];
    uint8_t on = 0;
    uint64_t size = 1;
    return get(name, &global, 0, &size, &on) == EFI_SUCCESS && on == 1;
}

/* Returns 0 with the module in *m, or -1 with the reason in *why. The comma expressions store the
   reason and yield -1 in one statement. */
static int load_module(struct plor_module *m, const char **why)
{
    static char path[300];
    static struct fs_volume esp;
    struct fs_file f;
    const char *dir = efi_directory();
    uint32_t n = (uint32_t)strlen(dir);
    /* The 10 covers "/jpeg.mod" and its terminator. */
    if (!n || n + 10 > sizeof path || !efi_part_count)
        return *why = "the loader's directory is not known", -1;
    memcpy(path, dir, n);
    memcpy(path + n, "/jpeg.mod", 10);
    if (fat_mount(&esp, &efi_parts[0].disk) < 0 || fs_open(&esp, path, &f) < 0 ||
        f.type != FS_TYPE_FILE)
        return *why = "no jpeg.mod beside the loader", -1;
    if (f.size > MODULE_FILE_MAX)
        return *why = "jpeg.mod is too large", -1;
    uint8_t *file = efi_pages(f.size ? f.size : 1);
    if (!file || fs_read_all(&esp, &f, file, (uint32_t)f.size) != (int32_t)f.size) {
        efi_pages_free(file, f.size ? f.size : 1);
        return *why = "cannot read jpeg.mod", -1;
    }
    int r = plor_module_load(&host, file, f.size, m, why);
    /* Freed whether or not loading worked, so nothing in *m may point into the file's buffer. */
    efi_pages_free(file, f.size ? f.size : 1);
    return r;
}

int plor_background(struct fs_volume *v, const char *path, struct gop_picture *p)
{
    struct plor_module m;
    const char *why = 0;
    if (secure_boot()) {
        console_puts("graphics: Secure Boot is on: jpeg.mod is not run, no background picture\n");
        return -1;
    }
    if (load_module(&m, &why) < 0) {
        console_printf("graphics: jpeg.mod: %s; no background picture\n", why);
        return -1;
    }
    ((module_entry)(uintptr_t)m.init)();
    /* Has to follow init, since the list is filled from there. */
    struct plor_video_bitmap_reader *r = find_reader(path);
    struct plor_video_bitmap *b = 0;
    int result = -1;
    /* An error left over from init would otherwise keep plor_error_c from storing the text of a
       decoding error. */
    plor_errno = PLOR_ERR_NONE;
    message[0] = 0;
    files_volume = v;
    if (!r)
        console_printf("graphics: background %s: no reader for its kind of file\n", path);
    else if (((reader_entry)(uintptr_t)r->reader)(&b, path) != PLOR_ERR_NONE || !b)
        console_printf("graphics: background %s: %s; no background picture\n", path,
                       message[0] ? message : "not decoded");
    else if (b->format != PLOR_BITMAP_RGB888 || b->pitch != b->width * 3)
        console_printf("graphics: background %s: not a picture the menu can show\n", path);
    else {
        p->width = b->width;
        p->height = b->height;
        /* These pages came from the firmware through host_bitmap_create, not from the module's
           memory, so they remain valid after the release below. */
        p->rgb = b->data;
        result = 0; /* the bitmap stays: the screen is drawn from it */
    }
    /* A reader may fail after it has created a bitmap; b is still null if it made none. */
    if (result < 0)
        host_bitmap_destroy(b);
    files_volume = 0;
    ((module_entry)(uintptr_t)m.fini)();
    /* Must come after fini, whose code lies in the memory given back here. */
    plor_module_release(&host, &m);
    return result;
}
