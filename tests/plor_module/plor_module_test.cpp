// The boot loaders' module loader on the host: jpeg.mod loaded through it
// and bound to the thin host's operations decodes a picture as djpeg does,
// and hostile module files are refused without reading or writing outside
// what they give.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "host/host.h"
#include "tests/support/scratch.h"

extern "C" {
#include "images/loader/core/plor_module.h"
}

namespace {

using bytes = std::vector<unsigned char>;

uint64_t addr(auto f) { return reinterpret_cast<uint64_t>(reinterpret_cast<void *>(f)); }

const plor_binding bindings[] = {
    {"plor_errno", reinterpret_cast<uint64_t>(&plor_errno), 0},
    {"plor_error", addr(&plor_error), 1},
    {"plor_malloc", addr(&plor_malloc), 1},
    {"plor_zalloc", addr(&plor_zalloc), 1},
    {"plor_free", addr(&plor_free), 1},
    {"plor_memset", addr(&plor_memset), 1},
    {"plor_real_dprintf", addr(&plor_real_dprintf), 1},
    {"plor_buffile_open", addr(&plor_buffile_open), 1},
    {"plor_file_read", addr(&plor_file_read), 1},
    {"plor_file_seek", addr(&plor_file_seek), 1},
    {"plor_file_close", addr(&plor_file_close), 1},
    {"plor_video_bitmap_create", addr(&plor_video_bitmap_create), 1},
    {"plor_video_bitmap_destroy", addr(&plor_video_bitmap_destroy), 1},
    {"plor_video_bitmap_reader_register", addr(&plor_video_bitmap_reader_register), 1},
    {"plor_video_bitmap_reader_unregister", addr(&plor_video_bitmap_reader_unregister), 1},
};
const char *const modules[] = {"bufio", "bitmap"};

// Memory far above 4 GiB, as the host's mappings are, so that 32-bit
// absolute relocations cannot fit.
void *alloc(uint64_t size)
{
    void *p =
        mmap(nullptr, size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}
void release(void *at, uint64_t size) { munmap(at, size); }

const plor_module_host host = {bindings, sizeof bindings / sizeof bindings[0], modules, 2, alloc,
                               release};

bytes module_file() { return read_file(JPEG_MOD_PATH); }

struct load_result {
    int status;
    std::string why;
};

load_result try_load(const bytes &file)
{
    plor_module m;
    const char *why = nullptr;
    // A copy of exactly the file's size, so that the sanitizers see any read past it.
    std::vector<unsigned char> exact(file);
    int status = plor_module_load(&host, exact.data(), exact.size(), &m, &why);
    if (status == 0)
        plor_module_release(&host, &m);
    else
        EXPECT_EQ(m.base, nullptr);
    return {status, why ? why : ""};
}

// The ELF fields a case patches.
uint64_t le(const bytes &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}
void put_le(bytes &b, size_t at, int n, uint64_t v)
{
    for (int i = 0; i < n; i++)
        b[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}

// The first section header of the given type.
size_t section_header(const bytes &b, uint32_t type)
{
    size_t shoff = le(b, 40, 8), shnum = le(b, 60, 2);
    for (size_t i = 0; i < shnum; i++)
        if (le(b, shoff + i * 64 + 4, 4) == type)
            return shoff + i * 64;
    return 0;
}

bytes compile(const std::string &dir, const std::string &code, const std::string &flags)
{
    std::string src = dir + "/m.c", obj = dir + "/m.o", out;
    EXPECT_TRUE(write_file(src, code.data(), code.size()));
    EXPECT_EQ(run_command("gcc -O2 -fno-asynchronous-unwind-tables " + flags + " -c -o " +
                              shell_quote(obj) + " " + shell_quote(src),
                          &out),
              0)
        << out;
    return read_file(obj);
}

const char declarations[] =
    "__attribute__((section(\".plor.modname\"))) const char n[] = \"x\";\n"
    "__attribute__((section(\".plor.license\"))) const char l[] = \"LICENSE=GPLv3+\";\n";

TEST(PlorModule, LoadsJpegModWhoseReaderDecodesAsDjpeg)
{
    for (const char *tool : {"cjpeg", "djpeg"})
        ASSERT_TRUE(require_tool(tool));
    scratch_dir dir;
    // A picture with gradients and edges, as a PPM, compressed by cjpeg.
    const unsigned w = 96, h = 64;
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            ppm += static_cast<char>(x * 255 / (w - 1));
            ppm += static_cast<char>(y * 255 / (h - 1));
            ppm += static_cast<char>((x / 16 + y / 16) % 2 ? 220 : 30);
        }
    std::string in = dir.path() + "/in.ppm", jpg = dir.path() + "/in.jpg",
                ref = dir.path() + "/ref.ppm", out;
    ASSERT_TRUE(write_file(in, ppm.data(), ppm.size()));
    ASSERT_EQ(run_command("cjpeg -quality 90 " + shell_quote(in) + " > " + shell_quote(jpg), &out),
              0)
        << out;
    ASSERT_EQ(
        run_command("djpeg -pnm -nosmooth " + shell_quote(jpg) + " > " + shell_quote(ref), &out), 0)
        << out;
    bytes expected = read_file(ref);
    size_t header = std::string("P6\n96 64\n255\n").size();
    ASSERT_EQ(expected.size(), header + w * h * 3);

    bytes file = module_file();
    plor_module m;
    const char *why = nullptr;
    int before = plor_host_reader_count();
    ASSERT_EQ(plor_module_load(&host, file.data(), file.size(), &m, &why), 0) << why;
    EXPECT_STREQ(m.name, "jpeg");
    EXPECT_STREQ(m.license, "LICENSE=GPLv3+");
    reinterpret_cast<void (*)()>(m.init)();
    EXPECT_EQ(plor_host_reader_count(), before + 2);

    plor_video_bitmap *b = nullptr;
    ASSERT_EQ(plor_host_load_bitmap(jpg.c_str(), &b), 0) << plor_host_error_message();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->width, w);
    ASSERT_EQ(b->height, h);
    const unsigned char *px = static_cast<const unsigned char *>(b->data);
    int worst = 0;
    for (size_t i = 0; i < w * h * 3; i++)
        worst = std::max(worst, std::abs(int(px[i]) - int(expected[header + i])));
    EXPECT_LE(worst, 8) << "largest difference from djpeg's decode";
    plor_video_bitmap_destroy(b);

    reinterpret_cast<void (*)()>(m.fini)();
    EXPECT_EQ(plor_host_reader_count(), before);
    plor_module_release(&host, &m);
}

TEST(PlorModule, RefusesHostileFiles)
{
    ASSERT_TRUE(require_tool("gcc"));
    scratch_dir dir;
    const bytes good = module_file();
    ASSERT_GT(good.size(), 1000u);
    ASSERT_EQ(try_load(good).status, 0) << try_load(good).why;

    auto patched = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    size_t rela = section_header(good, 4), symtab = section_header(good, 2);
    ASSERT_NE(rela, 0u);
    ASSERT_NE(symtab, 0u);
    struct {
        const char *name;
        bytes file;
        const char *why;
    } cases[] = {
        {"empty", {}, "not an ELF object"},
        {"text", bytes{'h', 'e', 'l', 'l', 'o'}, "not an ELF object"},
        {"32-bit", patched([](bytes &b) { b[4] = 1; }), "not a little-endian 64-bit object"},
        {"wrong machine", patched([](bytes &b) { put_le(b, 18, 2, 3); }),
         "not a relocatable x86-64 object"},
        {"executable", patched([](bytes &b) { put_le(b, 16, 2, 2); }),
         "not a relocatable x86-64 object"},
        {"headers past the end", patched([](bytes &b) { put_le(b, 40, 8, b.size() - 64); }),
         "bad section headers"},
        {"headers offset wraps", patched([](bytes &b) { put_le(b, 40, 8, ~uint64_t(0) - 63); }),
         "bad section headers"},
        {"section past the end",
         patched([&](bytes &b) { put_le(b, symtab + 32, 8, uint64_t(1) << 62); }),
         "section outside the file"},
        {"bad alignment", patched([&](bytes &b) { put_le(b, symtab + 48, 8, 3); }),
         "bad section alignment"},
        {"relocation outside its section",
         patched([&](bytes &b) { put_le(b, le(b, rela + 24, 8), 8, uint64_t(1) << 40); }),
         "relocation outside its section"},
        {"relocation names a bad symbol", patched([&](bytes &b) {
             size_t r = le(b, rela + 24, 8);
             put_le(b, r + 8, 8, (uint64_t(0xfffffff) << 32) | 1);
         }),
         "relocation names a bad symbol"},
        {"unknown relocation type", patched([&](bytes &b) {
             size_t r = le(b, rela + 24, 8);
             put_le(b, r + 8, 4, 37);
         }),
         "unsupported relocation type"},
        {"symbol name outside its table",
         patched([&](bytes &b) { put_le(b, le(b, symtab + 24, 8) + 24, 4, 0xffffffff); }),
         "bad symbol"},
        {"undefined symbol",
         compile(dir.path(),
                 std::string(declarations) + "int puts(const char *);\n"
                                             "void plor_mod_init(void) { puts(n); }\n"
                                             "void plor_mod_fini(void) {}\n",
                 "-fno-pic -mcmodel=large"),
         "the module needs symbol `puts', which the host lacks"},
        {"relocation out of range",
         compile(dir.path(),
                 std::string(declarations) + "static int x[4];\n"
                                             "int *where(int i) { return &x[i & 3]; }\n"
                                             "void plor_mod_init(void) {}\n"
                                             "void plor_mod_fini(void) {}\n",
                 "-fno-pic -fno-pie -mcmodel=small"),
         "32-bit relocation out of range"},
        {"constructor",
         compile(dir.path(),
                 std::string(declarations) +
                     "int v;\n__attribute__((constructor)) void c(void) { v = 1; }\n"
                     "void plor_mod_init(void) {}\n"
                     "void plor_mod_fini(void) {}\n",
                 "-fno-pic -mcmodel=large"),
         "static constructors or destructors are not supported"},
        {"dependency the host lacks",
         compile(dir.path(),
                 std::string(declarations) +
                     "__attribute__((section(\".plor.moddeps\"))) const char d[] = \"video\";\n"
                     "void plor_mod_init(void) {}\nvoid plor_mod_fini(void) {}\n",
                 "-fno-pic -mcmodel=large"),
         "the module needs a module the host lacks"},
        {"no entry points",
         compile(dir.path(), std::string(declarations) + "int f(void) { return 1; }\n",
                 "-fno-pic -mcmodel=large"),
         "the module lacks plor_mod_init or plor_mod_fini"},
        {"no declarations", compile(dir.path(), "void plor_mod_init(void) {}\n", "-fno-pic"),
         "no module name"},
    };
    for (const auto &c : cases) {
        load_result r = try_load(c.file);
        EXPECT_EQ(r.status, -1) << c.name;
        EXPECT_NE(r.why.find(c.why), std::string::npos) << c.name << ": " << r.why;
    }

    // Every cut of the file is refused.
    for (size_t n = 0; n < good.size(); n += n < 128 ? 1 : 37) {
        bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(try_load(cut).status, -1) << "cut at " << n;
    }
}

// Random changes to the header, the section headers, the symbols and the
// relocations: loaded or refused, but never a read or write outside the
// file or the module's block (the sanitizer build checks that).
TEST(PlorModule, SurvivesMutatedFiles)
{
    const bytes good = module_file();
    size_t shoff = le(good, 40, 8);
    size_t symtab = section_header(good, 2), rela = section_header(good, 4);
    std::vector<std::pair<size_t, size_t>> regions = {
        {0, 64},
        {shoff, good.size() - shoff},
        {le(good, symtab + 24, 8), le(good, symtab + 32, 8)},
        {le(good, rela + 24, 8), le(good, rela + 32, 8)},
    };
    std::mt19937 rng(1234);
    int loaded = 0;
    for (int round = 0; round < 3000; round++) {
        bytes b = good;
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; k++) {
            const auto &reg = regions[rng() % regions.size()];
            size_t at = reg.first + rng() % reg.second;
            b[at] = rng() % 3 ? static_cast<unsigned char>(rng()) : 0xff;
        }
        loaded += try_load(b).status == 0;
    }
    EXPECT_LT(loaded, 3000);
}

} // namespace
