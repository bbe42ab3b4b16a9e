// The signed first stage's files and the fallback program's CSV.
#include "installer/efi/first_stage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/efi/efi.h"

namespace {

constexpr size_t largest_program = 16u << 20;

int read_program(const std::string &dir, const char *name, std::vector<unsigned char> *out)
{
    std::string path = dir + "/" + name + ".signed";
    if (read_whole_file(path.c_str(), largest_program, out) == 0)
        return 0;
    path = dir + "/" + name;
    if (read_whole_file(path.c_str(), largest_program, out) == 0) {
        if (inspect_efi_image(*out).kind != EFI_IMAGE_NOT_PE)
            return 0;
        errno = ENOEXEC;
    }
    fprintf(stderr,
            "%s: cannot read %s (.signed) in %s: %s (install Debian's shim-signed and "
            "shim-helpers-amd64-signed)\n",
            program_name, name, dir.c_str(), strerror(errno));
    return 1;
}

} // namespace

int read_first_stage(const std::string &dir, first_stage_files *f)
{
    if (read_program(dir, first_stage_name, &f->first_stage) != 0 ||
        read_program(dir, key_manager_name, &f->key_manager) != 0 ||
        read_program(dir, fallback_name, &f->fallback) != 0)
        return 1;
    return 0;
}

std::string first_stage_load_options(const std::string &loader_path)
{
    return firmware_path(loader_path);
}

std::vector<unsigned char> first_stage_csv(const std::string &label, const std::string &loader_path)
{
    // The options end with a blank, the separator the first stage splits
    // its load options at.
    std::string line = std::string(first_stage_name) + "," + label + "," +
                       first_stage_load_options(loader_path) + " ," + label + " loader\n";
    std::vector<unsigned char> out = {0xff, 0xfe};
    for (unsigned char c : line)
        out.insert(out.end(), {c, 0});
    return out;
}
