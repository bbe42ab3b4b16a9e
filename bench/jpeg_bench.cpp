// Decodes one JPEG file repeatedly through the jpeg module (loaded like any
// module) and through libjpeg-turbo's API, and prints megapixels a second
// for both and their ratio.
//
//   jpeg_bench FILE.jpg [ROUNDS] [MODULE]
//
// bench/make-photo.sh makes the usual input: a 12-megapixel photo-like
// 4:2:0 baseline file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "host/host.h"

#ifndef PLOR_DEFAULT_MODULE
#define PLOR_DEFAULT_MODULE "jpeg.mod"
#endif

namespace {

double seconds_now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool read_all(const char *path, std::vector<unsigned char> &out)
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

// Decodes with libjpeg-turbo into RGB: the accurate integer transform and
// chroma repeated, as the module does.
bool decode_turbo(const std::vector<unsigned char> &file, std::vector<unsigned char> &rgb,
                  unsigned &width, unsigned &height)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    cinfo.out_color_space = JCS_RGB;
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.do_fancy_upsampling = FALSE;
    cinfo.do_block_smoothing = FALSE;
    jpeg_start_decompress(&cinfo);
    width = cinfo.output_width;
    height = cinfo.output_height;
    rgb.resize(size_t(width) * height * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgb.data() + size_t(cinfo.output_scanline) * width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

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

    std::vector<unsigned char> file;
    if (!read_all(path, file)) {
        fprintf(stderr, "jpeg_bench: cannot read %s\n", path);
        return 1;
    }
    plor_host_module *module = plor_host_module_load(module_path);
    if (!module) {
        fprintf(stderr, "jpeg_bench: %s\n", plor_host_error_message());
        return 1;
    }

    // The module reads through the host's buffered-file layer from the page
    // cache; libjpeg-turbo reads from memory. Both include output in RGB.
    double best_module = 1e30, best_turbo = 1e30;
    unsigned width = 0, height = 0;
    std::vector<unsigned char> module_rgb;
    for (int r = 0; r < rounds; r++) {
        plor_video_bitmap *b = nullptr;
        double t0 = seconds_now();
        plor_err_t err = plor_host_load_bitmap(path, &b);
        double t = seconds_now() - t0;
        if (err || !b) {
            fprintf(stderr, "jpeg_bench: module: %s\n", plor_host_error_message());
            return 1;
        }
        if (t < best_module)
            best_module = t;
        if (r == 0) {
            width = b->width;
            height = b->height;
            const auto *p = static_cast<const unsigned char *>(b->data);
            module_rgb.assign(p, p + size_t(width) * height * 3);
        }
        plor_video_bitmap_destroy(b);
    }
    std::vector<unsigned char> turbo_rgb;
    for (int r = 0; r < rounds; r++) {
        unsigned w, h;
        double t0 = seconds_now();
        if (!decode_turbo(file, turbo_rgb, w, h)) {
            fprintf(stderr, "jpeg_bench: libjpeg-turbo cannot decode %s\n", path);
            return 1;
        }
        double t = seconds_now() - t0;
        if (t < best_turbo)
            best_turbo = t;
    }
    double se = 0;
    for (size_t i = 0; i < module_rgb.size() && i < turbo_rgb.size(); i++) {
        double d = double(module_rgb[i]) - turbo_rgb[i];
        se += d * d;
    }
    double mse = module_rgb.empty() ? 0 : se / double(module_rgb.size());
    double mp = double(width) * height / 1e6;
    printf("image: %s, %ux%u (%.1f megapixels), best of %d rounds\n", path, width, height, mp,
           rounds);
    printf("jpeg module:   %8.2f megapixels/s (%.3f s)\n", mp / best_module, best_module);
    printf("libjpeg-turbo: %8.2f megapixels/s (%.3f s)\n", mp / best_turbo, best_turbo);
    printf("ratio module/libjpeg-turbo: %.3f\n", best_turbo / best_module);
    if (mse > 0)
        printf("PSNR module vs libjpeg-turbo: %.1f dB\n", 10 * std::log10(255.0 * 255.0 / mse));
    else
        printf("PSNR module vs libjpeg-turbo: identical\n");
    plor_host_module_unload(module);
    return 0;
}
