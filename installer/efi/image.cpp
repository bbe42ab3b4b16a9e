// The EFI loader image: what a file holds, and where the installed kit
// keeps it.
#include "installer/efi/efi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "installer/io/byte_order.h"
#include "installer/io/unique_fd.h"

namespace {

constexpr uint16_t machine_x86_64 = 0x8664;
constexpr uint16_t optional_magic_pe32_plus = 0x20B;
constexpr uint16_t subsystem_efi_application = 10;
// Offsets in the COFF header (after "PE\0\0") and the optional header.
constexpr size_t coff_machine = 4, coff_optional_size = 20, optional_header = 24;
constexpr size_t optional_subsystem = 68;
constexpr size_t longest_version = 64;

bool has_bytes(const std::vector<unsigned char> &b, size_t offset, size_t count)
{
    return offset <= b.size() && count <= b.size() - offset;
}

int pe_kind(const std::vector<unsigned char> &b)
{
    if (!has_bytes(b, 0, 0x40) || b[0] != 'M' || b[1] != 'Z')
        return EFI_IMAGE_NOT_PE;
    size_t pe = get_le32(&b[0x3C]);
    if (!has_bytes(b, pe, optional_header) || memcmp(&b[pe], "PE\0\0", 4) != 0)
        return EFI_IMAGE_NOT_PE;
    size_t optional = pe + optional_header;
    if (get_le16(&b[pe + coff_machine]) != machine_x86_64 ||
        get_le16(&b[pe + coff_optional_size]) < optional_subsystem + 2 ||
        !has_bytes(b, optional, optional_subsystem + 2) ||
        get_le16(&b[optional]) != optional_magic_pe32_plus ||
        get_le16(&b[optional + optional_subsystem]) != subsystem_efi_application)
        return EFI_IMAGE_NOT_X64_EFI;
    return EFI_IMAGE_OK;
}

// The printable text after the marker up to its NUL, or none.
std::optional<std::string> marker_version(const std::vector<unsigned char> &b)
{
    std::string_view all(reinterpret_cast<const char *>(b.data()), b.size());
    const std::string_view marker = efi_version_marker;
    for (size_t at = all.find(marker); at != std::string_view::npos;
         at = all.find(marker, at + 1)) {
        size_t start = at + marker.size();
        size_t end = start;
        while (end < all.size() && end - start <= longest_version && all[end] > 0x20 &&
               all[end] < 0x7f)
            ++end;
        if (end < all.size() && all[end] == '\0' && end > start)
            return std::string(all.substr(start, end - start));
    }
    return std::nullopt;
}

} // namespace

efi_image_facts inspect_efi_image(const std::vector<unsigned char> &bytes)
{
    efi_image_facts facts;
    facts.kind = pe_kind(bytes);
    if (facts.kind != EFI_IMAGE_OK)
        return facts;
    std::optional<std::string> version = marker_version(bytes);
    if (!version)
        facts.kind = EFI_IMAGE_NO_MARKER;
    else
        facts.version = *version;
    return facts;
}

const char *efi_image_problem(int kind)
{
    switch (kind) {
    case EFI_IMAGE_OK: return "the TARVOKEN EFI loader";
    case EFI_IMAGE_NOT_PE: return "not an EFI application (no PE header)";
    case EFI_IMAGE_NOT_X64_EFI: return "not an x86-64 EFI application";
    case EFI_IMAGE_NO_MARKER: return "an EFI application, but not the TARVOKEN EFI loader";
    default: return "unknown";
    }
}

int read_whole_file(const char *path, size_t max_size, std::vector<unsigned char> *out)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > max_size) {
        errno = EFBIG;
        return -1;
    }
    out->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = read(fd.get(), out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    out->resize(done);
    return 0;
}

// A tree installed under any prefix, staged with DESTDIR or unpacked from
// the package thus installs the image that came with it; the build tree has
// the same directory with a link to the build's image.
std::string default_efi_image_path()
{
    std::filesystem::path dir = KIT_EFI_IMAGE_DIR;
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.is_absolute())
        dir = self.parent_path() / KIT_LIBDIR_FROM_SBINDIR;
    return (dir / efi_loader_name).lexically_normal().string();
}
