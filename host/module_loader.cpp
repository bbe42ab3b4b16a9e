// Loads relocatable x86-64 ELF module objects: places their allocated
// sections in memory, binds their undefined symbols by name to the host's
// plor_ operations, applies their relocations and runs their entry points.
#include "host/host.h"

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "host/bytes.h"

struct plor_host_module {
    std::string name;
    std::string license;
    std::vector<std::string> dependencies;
    unsigned char *base = nullptr;
    size_t size = 0;
    void (*fini)() = nullptr;
};

namespace {

// ELF constants used here.
constexpr uint16_t ET_REL_ = 1;
constexpr uint16_t EM_X86_64_ = 62;
constexpr uint32_t SHT_SYMTAB_ = 2;
constexpr uint32_t SHT_RELA_ = 4;
constexpr uint32_t SHT_NOBITS_ = 8;
constexpr uint32_t SHT_REL_ = 9;
constexpr uint32_t SHT_INIT_ARRAY_ = 14;
constexpr uint32_t SHT_FINI_ARRAY_ = 15;
constexpr uint32_t SHT_PREINIT_ARRAY_ = 16;
constexpr uint64_t SHF_ALLOC_ = 2;
constexpr uint64_t SHF_EXECINSTR_ = 4;
constexpr uint16_t SHN_UNDEF_ = 0;
constexpr uint16_t SHN_LORESERVE_ = 0xff00;
constexpr uint16_t SHN_ABS_ = 0xfff1;
constexpr uint16_t SHN_COMMON_ = 0xfff2;
constexpr unsigned STB_LOCAL_ = 0;
constexpr unsigned STT_SECTION_ = 3;

constexpr uint32_t R_X86_64_NONE_ = 0;
constexpr uint32_t R_X86_64_64_ = 1;
constexpr uint32_t R_X86_64_PC32_ = 2;
constexpr uint32_t R_X86_64_PLT32_ = 4;
constexpr uint32_t R_X86_64_32_ = 10;
constexpr uint32_t R_X86_64_32S_ = 11;
constexpr uint32_t R_X86_64_PC64_ = 24;

constexpr size_t stub_size = 16; // jmp *0(%rip); .quad target

struct section {
    std::string name;
    uint32_t type;
    uint64_t flags;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
    uint32_t info;
    uint64_t align;
    uint64_t entsize;
    unsigned char *address; // where it is placed, null if not allocated
};

struct symbol {
    std::string name;
    unsigned bind;
    unsigned type;
    uint16_t shndx;
    uint64_t value;
    uint64_t address;    // resolved
    unsigned char *stub; // call stub for host functions, or null
};

struct host_symbol {
    const char *name;
    void *address;
    bool function;
};

void *fn(auto f) { return reinterpret_cast<void *>(f); }

const host_symbol host_symbols[] = {
    {"plor_errno", &plor_errno, false},
    {"plor_error", fn(&plor_error), true},
    {"plor_malloc", fn(&plor_malloc), true},
    {"plor_zalloc", fn(&plor_zalloc), true},
    {"plor_free", fn(&plor_free), true},
    {"plor_memset", fn(&plor_memset), true},
    {"plor_real_dprintf", fn(&plor_real_dprintf), true},
    {"plor_buffile_open", fn(&plor_buffile_open), true},
    {"plor_file_read", fn(&plor_file_read), true},
    {"plor_file_seek", fn(&plor_file_seek), true},
    {"plor_file_close", fn(&plor_file_close), true},
    {"plor_video_bitmap_create", fn(&plor_video_bitmap_create), true},
    {"plor_video_bitmap_destroy", fn(&plor_video_bitmap_destroy), true},
    {"plor_video_bitmap_reader_register", fn(&plor_video_bitmap_reader_register), true},
    {"plor_video_bitmap_reader_unregister", fn(&plor_video_bitmap_reader_unregister), true},
};

const char *const host_modules[] = {"bufio", "bitmap"};

const host_symbol *find_host_symbol(const std::string &name)
{
    for (const host_symbol &h : host_symbols)
        if (name == h.name)
            return &h;
    return nullptr;
}

bool read_whole_file(const char *path, std::vector<unsigned char> &out)
{
    plor_file_t f = plor_buffile_open(path, 0);
    if (!f)
        return false;
    if (f->size > (uint64_t(64) << 20)) {
        plor_file_close(f);
        plor_error(PLOR_ERR_BAD_MODULE, "module `%s' is too large", path);
        return false;
    }
    out.resize(static_cast<size_t>(f->size));
    plor_ssize_t n = plor_file_read(f, out.data(), out.size());
    plor_file_close(f);
    if (n != static_cast<plor_ssize_t>(out.size())) {
        if (plor_errno == PLOR_ERR_NONE)
            plor_error(PLOR_ERR_IO, "short read of module `%s'", path);
        return false;
    }
    return true;
}

// A loader working on one object file; every failure raises the error and
// returns false.
class loader {
public:
    loader(const char *path, std::vector<unsigned char> image)
        : path_(path), image_(std::move(image))
    {}

    bool parse();
    bool read_declarations(plor_host_module &m);
    bool place(plor_host_module &m);
    bool bind();
    bool relocate();
    bool protect(plor_host_module &m);
    uint64_t defined(const char *name) const;

private:
    bool fail(const char *what)
    {
        plor_error(PLOR_ERR_BAD_MODULE, "module `%s': %s", path_.c_str(), what);
        return false;
    }
    bool in_image(uint64_t offset, uint64_t size) const
    {
        return offset <= image_.size() && size <= image_.size() - offset;
    }
    bool section_string(const section &s, std::string &out);
    bool apply(const section &target, uint32_t type, uint64_t offset, uint64_t s, int64_t addend);

    std::string path_;
    std::vector<unsigned char> image_;
    std::vector<section> sections_;
    std::vector<symbol> symbols_;
    int symtab_ = -1;
    size_t exec_size_ = 0; // page-rounded size of the code part
};

bool loader::parse()
{
    const unsigned char *e = image_.data();
    if (image_.size() < 64 || memcmp(e,
                                     "\x7f"
                                     "ELF",
                                     4) != 0)
        return fail("not an ELF object");
    if (e[4] != 2 || e[5] != 1)
        return fail("not a little-endian 64-bit object");
    if (get_le16(e + 16) != ET_REL_ || get_le16(e + 18) != EM_X86_64_)
        return fail("not a relocatable x86-64 object");
    uint64_t shoff = get_le64(e + 40);
    uint16_t shentsize = get_le16(e + 58);
    uint16_t shnum = get_le16(e + 60);
    uint16_t shstrndx = get_le16(e + 62);
    if (shentsize != 64 || shnum == 0 || shstrndx >= shnum ||
        !in_image(shoff, uint64_t(shnum) * 64))
        return fail("bad section headers");
    sections_.resize(shnum);
    for (uint16_t i = 0; i < shnum; i++) {
        const unsigned char *h = e + shoff + uint64_t(i) * 64;
        section &s = sections_[i];
        s.type = get_le32(h + 4);
        s.flags = get_le64(h + 8);
        s.offset = get_le64(h + 24);
        s.size = get_le64(h + 32);
        s.link = get_le32(h + 40);
        s.info = get_le32(h + 44);
        s.align = get_le64(h + 48);
        s.entsize = get_le64(h + 56);
        s.address = nullptr;
        if (s.type != SHT_NOBITS_ && !in_image(s.offset, s.size))
            return fail("section outside the file");
        if (s.align == 0)
            s.align = 1;
        if ((s.align & (s.align - 1)) != 0 || s.align > 4096)
            return fail("bad section alignment");
    }
    const section &names = sections_[shstrndx];
    for (uint16_t i = 0; i < shnum; i++) {
        const unsigned char *h = e + shoff + uint64_t(i) * 64;
        uint32_t at = get_le32(h);
        if (at >= names.size)
            return fail("bad section name");
        const char *p = reinterpret_cast<const char *>(e + names.offset + at);
        size_t max = static_cast<size_t>(names.size - at);
        sections_[i].name.assign(p, strnlen(p, max));
    }
    for (uint16_t i = 0; i < shnum; i++) {
        const section &s = sections_[i];
        if (s.type == SHT_INIT_ARRAY_ || s.type == SHT_FINI_ARRAY_ ||
            s.type == SHT_PREINIT_ARRAY_ || s.name.starts_with(".ctors") ||
            s.name.starts_with(".dtors"))
            return fail("static constructors or destructors are not supported");
        if (s.type == SHT_REL_)
            return fail("REL relocations are not supported");
        if (s.type == SHT_SYMTAB_) {
            if (symtab_ >= 0)
                return fail("more than one symbol table");
            symtab_ = i;
        }
    }
    if (symtab_ < 0)
        return fail("no symbol table");
    const section &st = sections_[symtab_];
    if (st.entsize != 24 || st.link >= shnum || sections_[st.link].type == SHT_NOBITS_)
        return fail("bad symbol table");
    const section &strs = sections_[st.link];
    size_t count = static_cast<size_t>(st.size / 24);
    symbols_.resize(count);
    for (size_t i = 0; i < count; i++) {
        const unsigned char *p = e + st.offset + i * 24;
        symbol &y = symbols_[i];
        uint32_t at = get_le32(p);
        if (at >= strs.size && !(at == 0 && strs.size == 0))
            return fail("bad symbol name");
        if (strs.size) {
            const char *n = reinterpret_cast<const char *>(e + strs.offset + at);
            y.name.assign(n, strnlen(n, static_cast<size_t>(strs.size - at)));
        }
        y.bind = p[4] >> 4;
        y.type = p[4] & 15;
        y.shndx = get_le16(p + 6);
        y.value = get_le64(p + 8);
        y.address = 0;
        y.stub = nullptr;
    }
    return true;
}

bool loader::section_string(const section &s, std::string &out)
{
    if (s.type == SHT_NOBITS_ || s.size == 0)
        return fail("empty declaration section");
    const char *p = reinterpret_cast<const char *>(image_.data() + s.offset);
    if (p[s.size - 1] != '\0')
        return fail("unterminated declaration");
    out.assign(p, static_cast<size_t>(s.size - 1));
    return true;
}

bool loader::read_declarations(plor_host_module &m)
{
    bool have_name = false, have_license = false;
    for (const section &s : sections_) {
        std::string text;
        if (s.name == PLOR_MOD_SECTION_NAME) {
            if (!section_string(s, text))
                return false;
            m.name = text.c_str();
            have_name = !m.name.empty();
        } else if (s.name == PLOR_MOD_SECTION_LICENSE) {
            if (!section_string(s, text))
                return false;
            m.license = text.c_str();
            have_license = !m.license.empty();
        } else if (s.name == PLOR_MOD_SECTION_DEPS) {
            if (!section_string(s, text))
                return false;
            // NUL-separated names.
            size_t start = 0;
            for (size_t i = 0; i <= text.size(); i++) {
                if (i == text.size() || text[i] == '\0') {
                    if (i > start)
                        m.dependencies.emplace_back(text, start, i - start);
                    start = i + 1;
                }
            }
        }
    }
    if (!have_name)
        return fail("no module name");
    if (!have_license)
        return fail("no licence tag");
    for (const std::string &d : m.dependencies) {
        bool known = false;
        for (const char *h : host_modules)
            known = known || d == h;
        if (!known) {
            plor_error(PLOR_ERR_BAD_MODULE, "module `%s' needs module `%s', which the host lacks",
                       m.name.c_str(), d.c_str());
            return false;
        }
    }
    return true;
}

bool loader::place(plor_host_module &m)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Code first (with the call stubs for host functions), then the data on
    // pages of their own.
    size_t at = 0;
    for (section &s : sections_)
        if ((s.flags & SHF_ALLOC_) && (s.flags & SHF_EXECINSTR_)) {
            at = (at + s.align - 1) & ~(s.align - 1);
            s.address = reinterpret_cast<unsigned char *>(at);
            at += static_cast<size_t>(s.size);
        }
    at = (at + 15) & ~size_t(15);
    size_t stubs_at = at;
    size_t stubs = 0;
    for (const symbol &y : symbols_)
        if (y.shndx == SHN_UNDEF_ && !y.name.empty())
            stubs++;
    at += stubs * stub_size;
    exec_size_ = (at + page - 1) & ~(page - 1);
    at = exec_size_;
    for (section &s : sections_)
        if ((s.flags & SHF_ALLOC_) && !(s.flags & SHF_EXECINSTR_)) {
            at = (at + s.align - 1) & ~(s.align - 1);
            s.address = reinterpret_cast<unsigned char *>(at);
            at += static_cast<size_t>(s.size);
        }
    m.size = (at + page - 1) & ~(page - 1);
    if (m.size == 0)
        m.size = page;
    void *base = mmap(nullptr, m.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        plor_error(PLOR_ERR_OUT_OF_MEMORY, "out of memory");
        return false;
    }
    m.base = static_cast<unsigned char *>(base);
    for (section &s : sections_) {
        if (!(s.flags & SHF_ALLOC_))
            continue;
        s.address = m.base + reinterpret_cast<size_t>(s.address);
        if (s.type != SHT_NOBITS_ && s.size)
            memcpy(s.address, image_.data() + s.offset, static_cast<size_t>(s.size));
    }
    unsigned char *stub = m.base + stubs_at;
    for (symbol &y : symbols_)
        if (y.shndx == SHN_UNDEF_ && !y.name.empty()) {
            y.stub = stub;
            stub += stub_size;
        }
    return true;
}

bool loader::bind()
{
    for (size_t i = 1; i < symbols_.size(); i++) {
        symbol &y = symbols_[i];
        if (y.shndx == SHN_UNDEF_) {
            const host_symbol *h = find_host_symbol(y.name);
            if (!h || !y.name.starts_with("plor_")) {
                plor_error(PLOR_ERR_BAD_MODULE,
                           "module `%s' needs symbol `%s', which the host lacks", path_.c_str(),
                           y.name.c_str());
                return false;
            }
            y.address = reinterpret_cast<uint64_t>(h->address);
            if (h->function && y.stub) {
                // jmp *0(%rip) followed by the absolute target.
                static const unsigned char jmp[6] = {0xff, 0x25, 0, 0, 0, 0};
                memcpy(y.stub, jmp, sizeof jmp);
                put_le64(y.stub + 6, y.address);
            } else {
                y.stub = nullptr;
            }
        } else if (y.shndx == SHN_ABS_) {
            y.address = y.value;
        } else if (y.shndx == SHN_COMMON_) {
            return fail("common symbols are not supported");
        } else if (y.shndx >= SHN_LORESERVE_ || y.shndx >= sections_.size()) {
            return fail("bad symbol section");
        } else {
            const section &s = sections_[y.shndx];
            if (!s.address) {
                if (y.type == STT_SECTION_ || y.bind == STB_LOCAL_)
                    continue; // a section that is not loaded (debug information)
                return fail("symbol in a section that is not loaded");
            }
            if (y.value > s.size)
                return fail("symbol outside its section");
            y.address = reinterpret_cast<uint64_t>(s.address) + y.value;
        }
    }
    return true;
}

bool loader::apply(const section &target, uint32_t type, uint64_t offset, uint64_t s,
                   int64_t addend)
{
    size_t width = (type == R_X86_64_64_ || type == R_X86_64_PC64_) ? 8 : 4;
    if (type == R_X86_64_NONE_)
        return true;
    if (offset > target.size || width > target.size - offset)
        return fail("relocation outside its section");
    unsigned char *p = target.address + offset;
    uint64_t place = reinterpret_cast<uint64_t>(p);
    uint64_t value = s + static_cast<uint64_t>(addend);
    switch (type) {
    case R_X86_64_64_: put_le64(p, value); return true;
    case R_X86_64_PC64_: put_le64(p, value - place); return true;
    case R_X86_64_PC32_:
    case R_X86_64_PLT32_: {
        int64_t d = static_cast<int64_t>(value - place);
        if (d != static_cast<int32_t>(d))
            return fail("PC-relative relocation out of range");
        put_le32(p, static_cast<uint32_t>(d));
        return true;
    }
    case R_X86_64_32_:
        if (value > UINT32_MAX)
            return fail("32-bit relocation out of range");
        put_le32(p, static_cast<uint32_t>(value));
        return true;
    case R_X86_64_32S_: {
        int64_t v = static_cast<int64_t>(value);
        if (v != static_cast<int32_t>(v))
            return fail("32-bit relocation out of range");
        put_le32(p, static_cast<uint32_t>(v));
        return true;
    }
    default: return fail("unsupported relocation type");
    }
}

bool loader::relocate()
{
    for (const section &r : sections_) {
        if (r.type != SHT_RELA_)
            continue;
        if (r.info >= sections_.size())
            return fail("bad relocation section");
        const section &target = sections_[r.info];
        if (!target.address)
            continue; // relocations of debug information
        if (r.entsize != 24 || r.link != static_cast<uint32_t>(symtab_))
            return fail("bad relocation section");
        size_t count = static_cast<size_t>(r.size / 24);
        for (size_t i = 0; i < count; i++) {
            const unsigned char *p = image_.data() + r.offset + i * 24;
            uint64_t offset = get_le64(p);
            uint64_t info = get_le64(p + 8);
            int64_t addend = static_cast<int64_t>(get_le64(p + 16));
            uint32_t type = static_cast<uint32_t>(info);
            uint64_t index = info >> 32;
            if (index >= symbols_.size())
                return fail("relocation names a bad symbol");
            const symbol &y = symbols_[index];
            if (index != 0 && y.shndx != SHN_UNDEF_ && y.shndx < sections_.size() &&
                y.shndx < SHN_LORESERVE_ && !sections_[y.shndx].address)
                return fail("relocation against a section that is not loaded");
            uint64_t s = y.address;
            // Calls to host functions go through the module's own stubs,
            // which are always within reach of a 32-bit displacement.
            if ((type == R_X86_64_PLT32_ || type == R_X86_64_PC32_) && y.stub)
                s = reinterpret_cast<uint64_t>(y.stub);
            if (!apply(target, type, offset, s, addend))
                return false;
        }
    }
    return true;
}

bool loader::protect(plor_host_module &m)
{
    if (exec_size_ && mprotect(m.base, exec_size_, PROT_READ | PROT_EXEC) != 0) {
        plor_error(PLOR_ERR_BAD_MODULE, "cannot make module code executable");
        return false;
    }
    return true;
}

uint64_t loader::defined(const char *name) const
{
    for (const symbol &y : symbols_)
        if (y.bind != STB_LOCAL_ && y.shndx != SHN_UNDEF_ && y.name == name)
            return y.address;
    return 0;
}

void release(plor_host_module *m)
{
    if (m->base)
        munmap(m->base, m->size);
    delete m;
}

} // namespace

plor_host_module *plor_host_module_load(const char *path)
{
    std::vector<unsigned char> image;
    if (!path) {
        plor_error(PLOR_ERR_BAD_ARGUMENT, "no module path");
        return nullptr;
    }
    if (!read_whole_file(path, image))
        return nullptr;
    loader l(path, std::move(image));
    auto *m = new plor_host_module;
    if (!l.parse() || !l.read_declarations(*m) || !l.place(*m) || !l.bind() || !l.relocate() ||
        !l.protect(*m)) {
        release(m);
        return nullptr;
    }
    uint64_t init = l.defined("plor_mod_init");
    uint64_t fini = l.defined("plor_mod_fini");
    if (!init || !fini) {
        plor_error(PLOR_ERR_BAD_MODULE, "module `%s' lacks plor_mod_init or plor_mod_fini", path);
        release(m);
        return nullptr;
    }
    m->fini = reinterpret_cast<void (*)()>(fini);
    reinterpret_cast<void (*)()>(init)();
    return m;
}

void plor_host_module_unload(plor_host_module *module)
{
    if (!module)
        return;
    if (module->fini)
        module->fini();
    release(module);
}

const char *plor_host_module_name(const plor_host_module *module) { return module->name.c_str(); }
const char *plor_host_module_license(const plor_host_module *module)
{
    return module->license.c_str();
}
const char *plor_host_module_dependency(const plor_host_module *module, int i)
{
    if (i < 0 || static_cast<size_t>(i) >= module->dependencies.size())
        return nullptr;
    return module->dependencies[static_cast<size_t>(i)].c_str();
}
