/* The module loader: ELF64 relocatable objects for x86-64, checked field by
 * field against the file before anything is used (see plor_module.h). */
#include "images/loader/core/plor_module.h"

#include <stddef.h>

void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);

/* SHDR, SYM and RELA are the byte sizes of the ELF64 records; the file's own entry sizes must
   equal them before the records are read. */
enum {
    MAX_SECTIONS = 256,
    MAX_SYMBOLS = 65536,
    SHDR = 64,
    SYM = 24,
    RELA = 24,
    /* The jump takes 6 bytes and its target 8, rounded up from 14 to 16 so that stubs stay
       aligned. */
    STUB = 16, /* jmp *0(%rip); .quad target */
    ET_REL = 1,
    EM_X86_64 = 62,
    SHT_SYMTAB = 2,
    SHT_RELA = 4,
    SHT_NOBITS = 8,
    SHT_REL = 9,
    SHT_INIT_ARRAY = 14,
    SHT_FINI_ARRAY = 15,
    SHT_PREINIT_ARRAY = 16,
    SHF_ALLOC = 2,
    SHF_EXECINSTR = 4,
    SHN_UNDEF = 0,
    SHN_LORESERVE = 0xff00,
    SHN_ABS = 0xfff1,
    SHN_COMMON = 0xfff2,
    STB_LOCAL = 0,
    STT_SECTION = 3,
    R_NONE = 0,
    R_64 = 1,
    R_PC32 = 2,
    R_PLT32 = 4,
    R_32 = 10,
    R_32S = 11,
    R_PC64 = 24,
};

/* Marks a section that gets no room in the block. No real offset can equal it, as lay_out stays
   within MAX_MODULE_SIZE. */
#define NOT_PLACED UINT64_MAX
#define MAX_MODULE_SIZE ((uint64_t)64 << 20)

/* State of one load, filled step by step: read_header sets the section table's place,
   read_sections the symbol and string tables, lay_out the offsets and size, place the base. Later
   steps use these fields without checking them again, so the order in plor_module_load matters.
   why keeps the reason of a failure. */
struct ctx {
    const struct plor_module_host *h;
    const uint8_t *f;
    uint64_t n;
    uint64_t shoff;
    uint32_t shnum, shstrndx, symtab;
    uint64_t symoff, symcount, stroff, strsize;
    uint64_t stubs;            /* offset of the call stubs in the block */
    uint64_t at[MAX_SECTIONS]; /* offset of each section in the block */
    uint8_t *base;
    uint64_t size;
    const char *why;
};

/* Static because the caller reads the text through *why after the load has returned; the next
   missing symbol overwrites it. */
static char message[112];

/* The readers put values together byte by byte, so fields may lie at any alignment in the file. */
static uint16_t rd16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t rd32(const uint8_t *p) { return rd16(p) | (uint32_t)rd16(p + 2) << 16; }
static uint64_t rd64(const uint8_t *p) { return rd32(p) | (uint64_t)rd32(p + 4) << 32; }
static void wr32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
static void wr64(uint8_t *p, uint64_t v)
{
    wr32(p, (uint32_t)v);
    wr32(p + 4, (uint32_t)(v >> 32));
}

/* The first reason is kept, so an outer step cannot hide the cause. The fixed -1 lets callers
   return the call itself. */
static int fail(struct ctx *c, const char *why)
{
    if (!c->why)
        c->why = why;
    return -1;
}

static int in_file(const struct ctx *c, uint64_t offset, uint64_t size)
{
    /* Subtracts instead of adding, since offset + size could wrap. In a file of 100 bytes, offset
       40 leaves 60, and a huge size is refused even if the sum would come out small. */
    return offset <= c->n && size <= c->n - offset;
}

/* Section header fields. */
static const uint8_t *sh(const struct ctx *c, uint32_t i)
{
    /* i must be below shnum; read_header has checked that the whole table lies in the file. */
    return c->f + c->shoff + (uint64_t)i * SHDR;
}
static uint32_t sh_type(const struct ctx *c, uint32_t i) { return rd32(sh(c, i) + 4); }
static uint64_t sh_flags(const struct ctx *c, uint32_t i) { return rd64(sh(c, i) + 8); }
static uint64_t sh_offset(const struct ctx *c, uint32_t i) { return rd64(sh(c, i) + 24); }
static uint64_t sh_size(const struct ctx *c, uint32_t i) { return rd64(sh(c, i) + 32); }
static uint32_t sh_link(const struct ctx *c, uint32_t i) { return rd32(sh(c, i) + 40); }
static uint32_t sh_info(const struct ctx *c, uint32_t i) { return rd32(sh(c, i) + 44); }
static uint64_t sh_align(const struct ctx *c, uint32_t i)
{
    uint64_t a = rd64(sh(c, i) + 48);
    /* ELF uses 0 for no alignment; 1 means the same and keeps the a - 1 masks in lay_out working. */
    return a ? a : 1;
}
static uint64_t sh_entsize(const struct ctx *c, uint32_t i) { return rd64(sh(c, i) + 56); }

/* A NUL-terminated string of at most max bytes at offset in a table of
 * size bytes at table (both within the file, checked before): its length,
 * or -1 when it runs past the table. */
static int64_t string_at(const struct ctx *c, uint64_t table, uint64_t size, uint64_t offset)
{
    if (offset >= size)
        return -1;
    for (uint64_t i = offset; i < size; i++)
        if (!c->f[table + i])
            return (int64_t)(i - offset);
    return -1;
}

static int name_is(const struct ctx *c, uint32_t i, const char *want)
{
    uint64_t table = sh_offset(c, c->shstrndx), size = sh_size(c, c->shstrndx);
    uint64_t at = rd32(sh(c, i));
    int64_t len = string_at(c, table, size, at);
    uint64_t k = 0;
    if (len < 0)
        return 0;
    /* The length is tested before the byte is read, so a short name never leads past its table. An
       exact match also needs both strings to end together. */
    for (; want[k]; k++)
        if (k >= (uint64_t)len || c->f[table + at + k] != (uint8_t)want[k])
            return 0;
    return k == (uint64_t)len;
}

static int name_starts(const struct ctx *c, uint32_t i, const char *want)
{
    uint64_t table = sh_offset(c, c->shstrndx), size = sh_size(c, c->shstrndx);
    uint64_t at = rd32(sh(c, i));
    int64_t len = string_at(c, table, size, at);
    for (uint64_t k = 0; want[k]; k++)
        if (len < 0 || k >= (uint64_t)len || c->f[table + at + k] != (uint8_t)want[k])
            return 0;
    return 1;
}

static int read_header(struct ctx *c)
{
    const uint8_t *e = c->f;
    /* The length comes first: the fields read below reach up to byte 63. */
    if (c->n < 64 || e[0] != 0x7f || e[1] != 'E' || e[2] != 'L' || e[3] != 'F')
        return fail(c, "not an ELF object");
    if (e[4] != 2 || e[5] != 1)
        return fail(c, "not a little-endian 64-bit object");
    if (rd16(e + 16) != ET_REL || rd16(e + 18) != EM_X86_64)
        return fail(c, "not a relocatable x86-64 object");
    c->shoff = rd64(e + 40);
    c->shnum = rd16(e + 60);
    c->shstrndx = rd16(e + 62);
    /* The limit on shnum also bounds the index into at[], and shstrndx must name a section in the
       table because the name lookups read through it. */
    if (rd16(e + 58) != SHDR || !c->shnum || c->shnum > MAX_SECTIONS || c->shstrndx >= c->shnum ||
        !in_file(c, c->shoff, (uint64_t)c->shnum * SHDR))
        return fail(c, "bad section headers");
    return 0;
}

static int read_sections(struct ctx *c)
{
    int symtabs = 0;
    /* Every range is checked in this pass before the next one reads names, since the name table
       may be any section. SHT_NOBITS sections occupy no bytes in the file, so their offset and
       size are not checked here; that is why such a section is refused below as a name or string
       table. */
    for (uint32_t i = 0; i < c->shnum; i++) {
        uint64_t a = sh_align(c, i);
        if (sh_type(c, i) != SHT_NOBITS && !in_file(c, sh_offset(c, i), sh_size(c, i)))
            return fail(c, "section outside the file");
        /* A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16. */
        if ((a & (a - 1)) || a > 4096)
            return fail(c, "bad section alignment");
        c->at[i] = NOT_PLACED;
    }
    if (sh_type(c, c->shstrndx) == SHT_NOBITS)
        return fail(c, "bad section names");
    for (uint32_t i = 0; i < c->shnum; i++) {
        uint32_t t = sh_type(c, i);
        if (string_at(c, sh_offset(c, c->shstrndx), sh_size(c, c->shstrndx), rd32(sh(c, i))) < 0)
            return fail(c, "bad section name");
        /* The load hands back just the init and fini addresses, so nothing would run a constructor
           table. */
        if (t == SHT_INIT_ARRAY || t == SHT_FINI_ARRAY || t == SHT_PREINIT_ARRAY ||
            name_starts(c, i, ".ctors") || name_starts(c, i, ".dtors"))
            return fail(c, "static constructors or destructors are not supported");
        if (t == SHT_REL)
            return fail(c, "REL relocations are not supported");
        if (t == SHT_SYMTAB) {
            symtabs++;
            c->symtab = i;
        }
    }
    if (symtabs != 1)
        return fail(c, symtabs ? "more than one symbol table" : "no symbol table");
    uint32_t strs = sh_link(c, c->symtab);
    if (sh_entsize(c, c->symtab) != SYM || strs >= c->shnum || sh_type(c, strs) == SHT_NOBITS)
        return fail(c, "bad symbol table");
    c->symoff = sh_offset(c, c->symtab);
    /* A trailing piece shorter than one record is dropped by the division. */
    c->symcount = sh_size(c, c->symtab) / SYM;
    c->stroff = sh_offset(c, strs);
    c->strsize = sh_size(c, strs);
    /* lay_out reserves a stub for each symbol, so this also limits the stub area to 65536 * 16
       bytes, 1 MiB. */
    if (c->symcount > MAX_SYMBOLS)
        return fail(c, "too many symbols");
    return 0;
}

/* The declaration string of section i into out (max bytes with its NUL). */
static int declaration(struct ctx *c, uint32_t i, char *out, uint32_t max)
{
    uint64_t off = sh_offset(c, i), size = sh_size(c, i);
    if (sh_type(c, i) == SHT_NOBITS || !size)
        return fail(c, "empty declaration section");
    /* With a NUL as the last byte, string_at below is sure to find an end. Only the first string
       of the section is used. */
    if (c->f[off + size - 1])
        return fail(c, "unterminated declaration");
    int64_t len = string_at(c, off, size, 0);
    /* The NUL must fit too, so a length equal to max is already too long. */
    if (len <= 0 || (uint64_t)len >= max)
        return fail(c, len ? "declaration too long" : "empty declaration");
    memcpy(out, c->f + off, (size_t)len + 1);
    return 0;
}

static int host_module(const struct ctx *c, const uint8_t *name, int64_t len)
{
    for (uint32_t k = 0; k < c->h->module_count; k++) {
        const char *m = c->h->modules[k];
        int64_t j = 0;
        while (j < len && m[j] && m[j] == (char)name[j])
            j++;
        /* Both names must end here; a mere prefix of a host module's name does not count. */
        if (j == len && !m[j])
            return 1;
    }
    return 0;
}

static int read_declarations(struct ctx *c, struct plor_module *m)
{
    for (uint32_t i = 0; i < c->shnum; i++) {
        if (name_is(c, i, ".plor.modname")) {
            if (declaration(c, i, m->name, sizeof m->name) < 0)
                return -1;
        } else if (name_is(c, i, ".plor.license")) {
            if (declaration(c, i, m->license, sizeof m->license) < 0)
                return -1;
        } else if (name_is(c, i, ".plor.moddeps")) {
            uint64_t off = sh_offset(c, i), size = sh_size(c, i);
            if (sh_type(c, i) == SHT_NOBITS || !size || c->f[off + size - 1])
                return fail(c, "unterminated declaration");
            /* Names stand one after another, each with its NUL: "a", NUL, "b", NUL has size 4 and
               is read at 0 and 2. The last byte was checked to be NUL, so len cannot be -1 and at
               moves on each turn. Empty names are passed over. */
            for (uint64_t at = 0; at < size;) {
                int64_t len = string_at(c, off, size, at);
                if (len > 0 && !host_module(c, c->f + off + at, len))
                    return fail(c, "the module needs a module the host lacks");
                at += (uint64_t)len + 1;
            }
        }
    }
    /* plor_module_load cleared m beforehand, so an empty name means that no such section was
       found. */
    if (!m->name[0])
        return fail(c, "no module name");
    if (!m->license[0])
        return fail(c, "no licence tag");
    return 0;
}

/* Offsets in the block: the code, the call stubs, then the data. */
static int lay_out(struct ctx *c)
{
    uint64_t at = 0;
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < c->shnum; i++) {
            uint64_t fl = sh_flags(c, i), a = sh_align(c, i), size = sh_size(c, i);
            /* Pass 0 takes the executable sections and pass 1 the others; sections without
               SHF_ALLOC keep NOT_PLACED in both. */
            if (!(fl & SHF_ALLOC) || !!(fl & SHF_EXECINSTR) != !pass)
                continue;
            /* Tested before the addition, so that at + size cannot wrap. */
            if (size > MAX_MODULE_SIZE)
                return fail(c, "module too large");
            /* Rounds up to the alignment: 0x123 with 16 becomes 0x130. This aligns the offset
               only, so the address is aligned as far as the block's base is. */
            at = (at + a - 1) & ~(a - 1);
            c->at[i] = at;
            at += size;
            if (at > MAX_MODULE_SIZE)
                return fail(c, "module too large");
        }
        if (!pass) {
            /* Every symbol gets a slot, used or not, so resolve can find a stub from the symbol's
               index alone. If the code ends at 5000 and there are 100 symbols, the stubs run from
               5008 to 6608 and the data starts at 8192, sharing no 4096-byte page with the code. */
            c->stubs = (at + 15) & ~(uint64_t)15;
            at = (c->stubs + c->symcount * STUB + 4095) & ~(uint64_t)4095;
        }
    }
    c->size = (at + 4095) & ~(uint64_t)4095;
    return 0;
}

static int place(struct ctx *c)
{
    c->base = c->h->alloc(c->size);
    if (!c->base)
        return fail(c, "out of memory");
    /* The zeros are the contents of SHT_NOBITS sections, which the loop below does not copy, and
       of the gaps and unused stubs. */
    memset(c->base, 0, (size_t)c->size);
    for (uint32_t i = 0; i < c->shnum; i++)
        if (c->at[i] != NOT_PLACED && sh_type(c, i) != SHT_NOBITS)
            memcpy(c->base + c->at[i], c->f + sh_offset(c, i), (size_t)sh_size(c, i));
    return 0;
}

static const struct plor_binding *binding(const struct ctx *c, uint64_t name, int64_t len)
{
    /* Compares whole names; the first binding that matches wins, and null means the host has none. */
    for (uint32_t k = 0; k < c->h->binding_count; k++) {
        const char *b = c->h->bindings[k].name;
        int64_t j = 0;
        while (j < len && b[j] && b[j] == (char)c->f[c->stroff + name + j])
            j++;
        if (j == len && !b[j])
            return &c->h->bindings[k];
    }
    return 0;
}

static int lacks(struct ctx *c, uint64_t name, int64_t len)
{
    static const char head[] = "the module needs symbol `", tail[] = "', which the host lacks";
    uint32_t n = 0;
    for (const char *p = head; *p;)
        message[n++] = *p++;
    /* Leaves room for the tail and its NUL, which sizeof tail includes. The head takes 25 bytes
       and the tail 24, so at most 63 characters of the name fit in the 112; a longer name is cut.
       Unprintable bytes become '?'. */
    for (int64_t j = 0; j < len && n + sizeof tail < sizeof message; j++) {
        uint8_t ch = c->f[c->stroff + name + (uint64_t)j];
        message[n++] = ch >= 0x20 && ch < 0x7f ? (char)ch : '?';
    }
    for (const char *p = tail; *p;)
        message[n++] = *p++;
    message[n] = 0;
    return fail(c, message);
}

/* Symbol i's address (and, for a host function, its stub's). */
static int resolve(struct ctx *c, uint64_t i, uint64_t *addr, uint64_t *stub)
{
    /* Returns 0 with *addr set, 1 for a symbol in a section that was not placed, with *addr left
       unset, and -1 after a failure. place must have run, as addresses are taken from the block's
       base and stubs are written into it. */
    const uint8_t *p = c->f + c->symoff + i * SYM;
    uint16_t shndx = rd16(p + 6);
    uint64_t value = rd64(p + 8);
    *stub = 0;
    if (shndx == SHN_UNDEF) {
        uint64_t name = rd32(p);
        int64_t len = c->strsize ? string_at(c, c->stroff, c->strsize, name) : -1;
        if (len < 0)
            return fail(c, "bad symbol name");
        /* An undefined symbol without a name counts as address 0 and is not looked up. */
        if (!len) {
            *addr = 0;
            return 0;
        }
        const struct plor_binding *b = binding(c, name, len);
        /* A binding alone is not enough: the name must also start with 'p' and have '_' as its
           fifth character. Otherwise it is reported as lacking, even if the host lists it. */
        if (!b || len < 5 || c->f[c->stroff + name] != 'p' || c->f[c->stroff + name + 4] != '_')
            return lacks(c, name, len);
        *addr = b->address;
        if (b->function) {
            /* An indirect jump whose displacement counts from the end of its 6 bytes, so 0 makes
               it read the address stored at s + 6. Resolving the same symbol again writes the same
               bytes. */
            uint8_t *s = c->base + c->stubs + i * STUB;
            s[0] = 0xff, s[1] = 0x25, s[2] = s[3] = s[4] = s[5] = 0;
            wr64(s + 6, b->address);
            *stub = (uint64_t)(uintptr_t)s;
        }
        return 0;
    }
    if (shndx == SHN_ABS) {
        *addr = value;
        return 0;
    }
    if (shndx == SHN_COMMON)
        return fail(c, "common symbols are not supported");
    /* Must come before the lookup in at[], which has no entries for reserved or out-of-range
       indices. */
    if (shndx >= SHN_LORESERVE || shndx >= c->shnum)
        return fail(c, "bad symbol section");
    if (c->at[shndx] == NOT_PLACED)
        return 1; /* a section that is not loaded (debug information) */
    /* A value equal to the size is allowed: such a symbol marks the section's end. */
    if (value > sh_size(c, shndx))
        return fail(c, "symbol outside its section");
    *addr = (uint64_t)(uintptr_t)c->base + c->at[shndx] + value;
    return 0;
}

/* Every symbol must be bound, also those no relocation uses. */
static int bind(struct ctx *c)
{
    /* Symbol 0 is ELF's reserved null entry. */
    for (uint64_t i = 1; i < c->symcount; i++) {
        const uint8_t *p = c->f + c->symoff + i * SYM;
        uint64_t addr, stub;
        if (rd32(p) && string_at(c, c->stroff, c->strsize, rd32(p)) < 0)
            return fail(c, "bad symbol name");
        int r = resolve(c, i, &addr, &stub);
        if (r < 0)
            return -1;
        /* Debug sections bring section and local symbols of their own, which are let through; a
           global one there is refused. The low four bits of p[4] are the type, the high four the
           binding. */
        if (r > 0 && (p[4] & 15) != STT_SECTION && (p[4] >> 4) != STB_LOCAL)
            return fail(c, "symbol in a section that is not loaded");
    }
    return 0;
}

static int apply(struct ctx *c, uint32_t target, uint32_t type, uint64_t offset, uint64_t s,
                 int64_t addend)
{
    uint64_t width = type == R_64 || type == R_PC64 ? 8 : 4;
    if (type == R_NONE)
        return 0;
    /* width is compared with what is left after offset, so a field that starts inside but ends
       outside the section is refused as well. */
    if (offset > sh_size(c, target) || width > sh_size(c, target) - offset)
        return fail(c, "relocation outside its section");
    uint8_t *p = c->base + c->at[target] + offset;
    /* Unsigned sums wrap, so a negative addend works. With s 0x2000, addend -4 and place 0x1000,
       the PC-relative value is 0xffc. */
    uint64_t place = (uint64_t)(uintptr_t)p, value = s + (uint64_t)addend;
    int64_t d = (int64_t)(value - place), v = (int64_t)value;
    switch (type) {
    case R_64: wr64(p, value); return 0;
    case R_PC64: wr64(p, value - place); return 0;
    case R_PC32:
    case R_PLT32:
        /* The cast back changes d unless it fits in a signed 32-bit field. */
        if (d != (int32_t)d)
            return fail(c, "PC-relative relocation out of range");
        wr32(p, (uint32_t)d);
        return 0;
    case R_32:
        if (value > UINT32_MAX)
            return fail(c, "32-bit relocation out of range");
        wr32(p, (uint32_t)value);
        return 0;
    /* The processor sign-extends this field and zero-extends that of R_32, hence the two range
       tests: 0xffffffff80000000 fits here but not there. */
    case R_32S:
        if (v != (int32_t)v)
            return fail(c, "32-bit relocation out of range");
        wr32(p, (uint32_t)v);
        return 0;
    default: return fail(c, "unsupported relocation type");
    }
}

static int relocate_section(struct ctx *c, uint32_t r)
{
    uint32_t target = sh_info(c, r);
    if (target >= c->shnum)
        return fail(c, "bad relocation section");
    if (c->at[target] == NOT_PLACED)
        return 0; /* relocations of debug information */
    /* The symbol indices in the records only make sense against the one table that read_sections
       chose. */
    if (sh_entsize(c, r) != RELA || sh_link(c, r) != c->symtab)
        return fail(c, "bad relocation section");
    uint64_t count = sh_size(c, r) / RELA, off = sh_offset(c, r);
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *p = c->f + off + i * RELA;
        /* The upper half of info is the symbol's index, the lower half the relocation type. */
        uint64_t info = rd64(p + 8), index = info >> 32, s = 0, stub = 0;
        uint32_t type = (uint32_t)info;
        if (index >= c->symcount)
            return fail(c, "relocation names a bad symbol");
        /* Index 0 means no symbol; s stays 0 and the addend alone gives the value. */
        int got = index ? resolve(c, index, &s, &stub) : 0;
        if (got < 0)
            return -1;
        if (got > 0)
            return fail(c, "relocation against a section that is not loaded");
        /* Calls to host functions go through the module's own stubs, always
         * within reach of a 32-bit displacement. */
        if ((type == R_PLT32 || type == R_PC32) && stub)
            s = stub;
        if (apply(c, target, type, rd64(p), s, (int64_t)rd64(p + 16)) < 0)
            return -1;
    }
    return 0;
}

static int relocate(struct ctx *c)
{
    for (uint32_t r = 0; r < c->shnum; r++)
        if (sh_type(c, r) == SHT_RELA && relocate_section(c, r) < 0)
            return -1;
    return 0;
}

/* A global function the module defines in its code. */
static uint64_t entry(struct ctx *c, const char *want)
{
    /* Returns 0 when there is no such function. The first non-local match decides: if it lies
       outside executable code, the search ends there. */
    for (uint64_t i = 1; i < c->symcount; i++) {
        const uint8_t *p = c->f + c->symoff + i * SYM;
        uint64_t name = rd32(p), addr, stub, k = 0;
        uint16_t shndx = rd16(p + 6);
        int64_t len = string_at(c, c->stroff, c->strsize, name);
        /* shnum is at most 256, so the last test on shndx also skips the reserved indices of
           absolute and common symbols. */
        if ((p[4] >> 4) == STB_LOCAL || shndx == SHN_UNDEF || shndx >= c->shnum || len < 0)
            continue;
        while (want[k] && k < (uint64_t)len && c->f[c->stroff + name + k] == (uint8_t)want[k])
            k++;
        if (want[k] || k != (uint64_t)len)
            continue;
        if (!(sh_flags(c, shndx) & SHF_EXECINSTR) || resolve(c, i, &addr, &stub) != 0)
            return 0;
        return addr;
    }
    return 0;
}

int plor_module_load(const struct plor_module_host *h, const uint8_t *file, uint64_t size,
                     struct plor_module *m, const char **why)
{
    static struct ctx c; /* large; the loader loads one module at a time */
    memset(&c, 0, sizeof c);
    memset(m, 0, sizeof *m);
    c.h = h;
    c.f = file;
    c.n = size;
    /* Each step needs what the earlier ones stored, and && stops at the first failure. bind runs
       before relocate so that a missing host symbol is reported even if no relocation uses it. */
    int ok = read_header(&c) == 0 && read_sections(&c) == 0 && read_declarations(&c, m) == 0 &&
             lay_out(&c) == 0 && place(&c) == 0 && bind(&c) == 0 && relocate(&c) == 0;
    if (ok) {
        m->init = entry(&c, "plor_mod_init");
        m->fini = entry(&c, "plor_mod_fini");
        if (!m->init || !m->fini)
            ok = fail(&c, "the module lacks plor_mod_init or plor_mod_fini") == 0;
    }
    if (!ok) {
        /* base is still null if the load failed before or in the allocation; then there is nothing
           to give back. */
        if (c.base)
            h->release(c.base, c.size);
        /* Leaves base null, so plor_module_release on a failed module does nothing. */
        memset(m, 0, sizeof *m);
        *why = c.why;
        return -1;
    }
    /* From here the block belongs to the caller, who gives it back through plor_module_release
       with the same host. */
    m->base = c.base;
    m->size = c.size;
    *why = 0;
    return 0;
}

void plor_module_release(const struct plor_module_host *h, struct plor_module *m)
{
    if (m->base)
        h->release(m->base, m->size);
    /* A second release of the same module then does nothing. */
    m->base = 0;
}
