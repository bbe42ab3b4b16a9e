// Decodes one JPEG file repeatedly through the jpeg module (loaded like any
// module), through libjpeg-turbo with and without its SIMD code, and through
// stb_image, all in this one process; prints megapixels a second for each,
// best of several rounds, and the module's speed relative to each.
//
//   jpeg_bench FILE.jpg [ROUNDS] [MODULE]
//
// libjpeg-turbo decides once per copy of the library, when it first decodes,
// whether to use SIMD (the environment variable JSIMD_FORCENONE=1 turns it
// off), so the library is loaded twice, into two separate link-map
// namespaces, the second copy with that variable set until its first decode. bench/make-photo.sh makes the usual inputs.
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <stb_image.h>

#include "host/host.h"

#ifndef PLOR_DEFAULT_MODULE
#define PLOR_DEFAULT_MODULE "jpeg.mod"
#endif

namespace {

using image = std::vector<unsigned char>;

double seconds_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool read_whole_file(const char *path, image &out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

// One copy of libjpeg-turbo, reached through the symbols of its namespace.
struct turbo_library {
    void *handle = nullptr;
    jpeg_error_mgr *(*std_error)(jpeg_error_mgr *);
    void (*create_decompress)(j_decompress_ptr, int, size_t);
    void (*mem_src)(j_decompress_ptr, const unsigned char *, unsigned long);
    int (*read_header)(j_decompress_ptr, boolean);
    boolean (*start_decompress)(j_decompress_ptr);
    JDIMENSION (*read_scanlines)(j_decompress_ptr, JSAMPARRAY, JDIMENSION);
    boolean (*finish_decompress)(j_decompress_ptr);
    void (*destroy_decompress)(j_decompress_ptr);

    // Loads a fresh copy in a namespace of its own.
    bool load(std::string &error)
    {
        handle = dlmopen(LM_ID_NEWLM, "libjpeg.so.62", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = dlerror();
            return false;
        }
        return bind(std_error, "jpeg_std_error", error) &&
               bind(create_decompress, "jpeg_CreateDecompress", error) &&
               bind(mem_src, "jpeg_mem_src", error) &&
               bind(read_header, "jpeg_read_header", error) &&
               bind(start_decompress, "jpeg_start_decompress", error) &&
               bind(read_scanlines, "jpeg_read_scanlines", error) &&
               bind(finish_decompress, "jpeg_finish_decompress", error) &&
               bind(destroy_decompress, "jpeg_destroy_decompress", error);
    }

    template <typename F>
    bool bind(F &f, const char *name, std::string &error)
    {
        f = reinterpret_cast<F>(dlsym(handle, name));
        if (!f)
            error = std::string("libjpeg.so.62 lacks ") + name;
        return f != nullptr;
    }
};

struct turbo_error {
    jpeg_error_mgr mgr;
    jmp_buf back;
};

void turbo_error_exit(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<turbo_error *>(cinfo->err)->back, 1);
}

// Each decoder below decodes into RGB and gives the time its decoding took:
// from the call that starts it to the one that hands over the pixels,
// including making the output buffer, but not copying the pixels out or
// releasing anything.

// The accurate integer transform and chroma repeated, as the module does.
bool decode_turbo(const turbo_library &lib, const image &file, image &rgb, unsigned &width,
                  unsigned &height, double &seconds)
{
    double t0 = seconds_now();
    jpeg_decompress_struct cinfo;
    turbo_error err;
    cinfo.err = lib.std_error(&err.mgr);
    err.mgr.error_exit = turbo_error_exit;
    if (setjmp(err.back)) {
        lib.destroy_decompress(&cinfo);
        return false;
    }
    lib.create_decompress(&cinfo, JPEG_LIB_VERSION, sizeof cinfo);
    lib.mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    if (lib.read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        lib.destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    lib.start_decompress(&cinfo);
    width = cinfo.output_width;
    height = cinfo.output_height;
    rgb.resize(size_t(width) * height * 3);
    std::vector<JSAMPROW> rows(height);
    for (unsigned y = 0; y < height; y++)
        rows[y] = rgb.data() + size_t(y) * width * 3;
    while (cinfo.output_scanline < cinfo.output_height)
        lib.read_scanlines(&cinfo, rows.data() + cinfo.output_scanline,
                           cinfo.output_height - cinfo.output_scanline);
    lib.finish_decompress(&cinfo);
    lib.destroy_decompress(&cinfo);
    seconds = seconds_now() - t0;
    return true;
}

// The module reads through the host's buffered-file layer (from the page
// cache); the libraries read from memory. All of them produce RGB.
bool decode_module(const char *path, image &rgb, unsigned &width, unsigned &height, double &seconds)
{
    plor_video_bitmap *b = nullptr;
    double t0 = seconds_now();
    plor_err_t err = plor_host_load_bitmap(path, &b);
    seconds = seconds_now() - t0;
    if (err != 0 || !b) {
        fprintf(stderr, "jpeg_bench: module: %s\n", plor_host_error_message());
        return false;
    }
    width = b->width;
    height = b->height;
    const auto *p = static_cast<const unsigned char *>(b->data);
    rgb.assign(p, p + size_t(width) * height * 3);
    plor_video_bitmap_destroy(b);
    return true;
}

bool decode_stb(const image &file, image &rgb, unsigned &width, unsigned &height, double &seconds)
{
    int w = 0, h = 0, n = 0;
    double t0 = seconds_now();
    unsigned char *p = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 3);
    seconds = seconds_now() - t0;
    if (!p) {
        fprintf(stderr, "jpeg_bench: stb_image: %s\n", stbi_failure_reason());
        return false;
    }
    width = unsigned(w);
    height = unsigned(h);
    rgb.assign(p, p + size_t(width) * height * 3);
    stbi_image_free(p);
    return true;
}

double psnr(const image &a, const image &b)
{
    double se = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        double d = double(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0 || a.empty())
        return INFINITY;
    return 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: jpeg_bench FILE.jpg [ROUNDS] [MODULE]\n");
        return 64;
    }
    const char *path = argv[1];
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    const char *module_path = argc > 3 ? argv[3] : PLOR_DEFAULT_MODULE;
    if (rounds < 1)
        rounds = 1;

    image file;
    if (!read_whole_file(path, file)) {
        fprintf(stderr, "jpeg_bench: cannot read %s\n", path);
        return 1;
    }
    plor_host_module *module = plor_host_module_load(module_path);
    if (!module) {
        fprintf(stderr, "jpeg_bench: %s\n", plor_host_error_message());
        return 1;
    }
    // Each copy settles its SIMD choice in its first decode, from the
    // environment its own C library was given when the copy was loaded.
    turbo_library simd, plain;
    std::string error;
    image warm_up;
    unsigned w, h;
    if (!simd.load(error)) {
        fprintf(stderr, "jpeg_bench: libjpeg-turbo: %s\n", error.c_str());
        return 1;
    }
    double seconds;
    bool ok = decode_turbo(simd, file, warm_up, w, h, seconds);
    setenv("JSIMD_FORCENONE", "1", 1);
    if (!plain.load(error)) {
        fprintf(stderr, "jpeg_bench: libjpeg-turbo: %s\n", error.c_str());
        return 1;
    }
    ok = decode_turbo(plain, file, warm_up, w, h, seconds) && ok;
    unsetenv("JSIMD_FORCENONE");
    image().swap(warm_up);
    if (!ok) {
        fprintf(stderr, "jpeg_bench: libjpeg-turbo cannot decode %s\n", path);
        return 1;
    }

    using decoder = bool (*)(const char *, const image &, const turbo_library *, image &,
                             unsigned &, unsigned &, double &);
    struct contender {
        const char *name;
        decoder decode;
        const turbo_library *lib;
    };
    struct outcome {
        double best = INFINITY;
        image rgb;
        unsigned width = 0, height = 0;
    };
    decoder module_fn = [](const char *p, const image &, const turbo_library *, image &rgb,
                           unsigned &w, unsigned &h,
                           double &s) { return decode_module(p, rgb, w, h, s); };
    decoder turbo_fn = [](const char *, const image &f, const turbo_library *lib, image &rgb,
                          unsigned &w, unsigned &h,
                          double &s) { return decode_turbo(*lib, f, rgb, w, h, s); };
    decoder stb_fn = [](const char *, const image &f, const turbo_library *, image &rgb,
                        unsigned &w, unsigned &h,
                        double &s) { return decode_stb(f, rgb, w, h, s); };
    contender all[] = {
        {"jpeg module", module_fn, nullptr},
        {"libjpeg-turbo (SIMD)", turbo_fn, &simd},
        {"libjpeg-turbo (no SIMD)", turbo_fn, &plain},
        {"stb_image", stb_fn, nullptr},
    };
    constexpr int count = sizeof all / sizeof all[0];
    outcome result[count];
    // Rounds interleave the decoders, so that a change in the machine's load
    // touches them all alike; each keeps its best time.
    for (int r = 0; r < rounds; r++) {
        for (int i = 0; i < count; i++) {
            image rgb;
            unsigned w = 0, h = 0;
            double t = 0;
            if (!all[i].decode(path, file, all[i].lib, rgb, w, h, t)) {
                fprintf(stderr, "jpeg_bench: %s cannot decode %s\n", all[i].name, path);
                return 1;
            }
            outcome &o = result[i];
            if (t < o.best)
                o.best = t;
            if (r == 0) {
                o.rgb = std::move(rgb);
                o.width = w;
                o.height = h;
            }
        }
    }
    const outcome &mod = result[0];
    double mp = double(mod.width) * mod.height / 1e6;
    printf("image: %s, %ux%u (%.1f megapixels), best of %d rounds\n", path, mod.width, mod.height,
           mp, rounds);
    for (int i = 0; i < count; i++) {
        printf("%-24s %8.2f megapixels/s (%.4f s)", all[i].name, mp / result[i].best,
               result[i].best);
        if (i > 0)
            printf("   module/this %.3f", result[i].best / mod.best);
        printf("\n");
    }
    for (int i = 1; i < count; i++) {
        const outcome &o = result[i];
        if (o.width != mod.width || o.height != mod.height) {
            printf("%s: %ux%u, not the module's size\n", all[i].name, o.width, o.height);
            continue;
        }
        double p = psnr(mod.rgb, o.rgb);
        if (std::isinf(p))
            printf("module vs %s: identical\n", all[i].name);
        else
            printf("module vs %s: PSNR %.1f dB\n", all[i].name, p);
    }
    plor_host_module_unload(module);
    return 0;
}
