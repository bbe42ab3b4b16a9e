// The jpeg plug-in the EFI loader decodes its background picture with: the
// kit's jpeg.mod, taken from the directory of the loader image installed
// and written beside the loader (the loader looks for it there).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "installer/efi/efi.h"

namespace {

// Checked before it is written: a 64-bit little-endian x86-64 ELF
// relocatable object, as jpeg.mod is; the loader checks everything else.
bool looks_like_module(const std::vector<unsigned char> &b)
{
    return b.size() >= 64 &&
           memcmp(b.data(),
                  "\x7f"
                  "ELF",
                  4) == 0 &&
           b[4] == 2 && b[5] == 1 && b[16] == 1 && b[17] == 0 && b[18] == 62 && b[19] == 0;
}

} // namespace

int read_plugin(const std::string &image, std::vector<unsigned char> *bytes)
{
    std::string source =
        (std::filesystem::path(image).parent_path() / efi_plugin_name).lexically_normal().string();
    bytes->clear();
    if (read_whole_file(source.c_str(), efi_plugin_max_size, bytes) != 0) {
        bytes->clear();
        if (errno == ENOENT) {
            printf("no %s beside the loader image: the loader's menu will show no background "
                   "picture\n",
                   source.c_str());
            return 0;
        }
        fprintf(stderr, "quintaro-efi: %s: %s; nothing installed\n", source.c_str(),
                errno == EFBIG ? "too large for a plug-in" : strerror(errno));
        return 1;
    }
    if (!looks_like_module(*bytes)) {
        fprintf(stderr, "quintaro-efi: %s is not an x86-64 plug-in module; nothing installed\n",
                source.c_str());
        return 1;
    }
    return 0;
}

int write_plugin(const std::string &directory, const std::vector<unsigned char> &bytes)
{
    if (bytes.empty())
        return 0;
    if (write_file_atomically(directory, efi_plugin_name, bytes) != 0)
        return 1;
    printf("installed the jpeg plug-in as %s/%s\n", directory.c_str(), efi_plugin_name);
    return 0;
}
