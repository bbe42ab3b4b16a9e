// plor-host: decodes an image through a bitmap-reader module and writes it
// as a binary PPM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "host/host.h"

namespace {

constexpr int exit_usage = 64;

// The module loaded without --module: jpeg.mod in the kit's library
// directory, found from this program's own file (links resolved) through
// the relative path between the installed bin and library directories. A
// tree installed under any prefix, staged with DESTDIR or unpacked from the
// package thus loads the module that came with it, not one elsewhere on the
// system; the build tree has the same directory beside host/. Where the
// program's file cannot be named, the installed directory is used.
std::string default_module_path()
{
    std::filesystem::path dir = PLOR_MODULE_DIR;
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute())
        dir = self.parent_path() / PLOR_MODULE_DIR_FROM_BINARY;
    return (dir / "jpeg.mod").lexically_normal().string();
}

void usage(FILE *to, const std::string &default_module)
{
    fprintf(to,
            "Usage: plor-host [--module PATH] [--debug CLASSES] IMAGE OUTPUT.ppm\n"
            "Decodes IMAGE with the bitmap reader for its extension and writes a binary PPM.\n"
            "  --module PATH     reader module to load (default %s)\n"
            "  --debug CLASSES   debug classes to print, comma-separated, or \"all\"\n",
            default_module.c_str());
}

int fail_with_pending()
{
    fprintf(stderr, "plor-host: error: %s\n", plor_host_error_message());
    return plor_errno;
}

bool write_ppm(const char *path, const plor_video_bitmap *b)
{
    FILE *f = fopen(path, "wb");
    if (!f) {
        plor_error(PLOR_ERR_IO, "cannot create `%s': %s", path, strerror(errno));
        return false;
    }
    bool ok = fprintf(f, "P6\n%u %u\n255\n", b->width, b->height) > 0;
    for (unsigned y = 0; ok && y < b->height; y++) {
        const unsigned char *row = static_cast<const unsigned char *>(b->data) + size_t(y) * b->pitch;
        ok = fwrite(row, 3, b->width, f) == b->width;
    }
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        plor_error(PLOR_ERR_IO, "cannot write `%s'", path);
        unlink(path);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string default_module = default_module_path();
    const char *module_path = default_module.c_str();
    const char *debug = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout, default_module);
            return 0;
        } else if ((a == "--module" || a == "--debug") && i + 1 < argc) {
            (a == "--module" ? module_path : debug) = argv[++i];
        } else if (a.starts_with("--module=")) {
            module_path = argv[i] + 9;
        } else if (a.starts_with("--debug=")) {
            debug = argv[i] + 8;
        } else if (a == "--") {
            i++;
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "plor-host: unknown or incomplete option `%s'\n", argv[i]);
            usage(stderr, default_module);
            return exit_usage;
        } else {
            break;
        }
    }
    if (argc - i != 2) {
        usage(stderr, default_module);
        return exit_usage;
    }
    const char *image = argv[i];
    const char *output = argv[i + 1];

    plor_host_set_debug(debug);
    plor_host_module *module = plor_host_module_load(module_path);
    if (!module)
        return fail_with_pending();

    plor_video_bitmap *bitmap = nullptr;
    int status = 0;
    if (plor_host_load_bitmap(image, &bitmap) != PLOR_ERR_NONE || !bitmap) {
        if (plor_errno == PLOR_ERR_NONE)
            plor_error(PLOR_ERR_BAD_FILE_TYPE, "`%s' holds no image", image);
        status = fail_with_pending();
    } else if (!write_ppm(output, bitmap)) {
        status = fail_with_pending();
    }
    plor_video_bitmap_destroy(bitmap);
    plor_host_module_unload(module);
    return status;
}
