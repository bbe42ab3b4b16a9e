// The loader's rule (images/loader/core/uki_scan.c) on the host: every
// NAME.efi (any letter case, not starting with '.') in /EFI/Linux whose
// PE sections hold .linux and .osrel becomes an entry named NAME.efi, its
// title, version and sort key from .osrel and .uname (images/entries/uki.c).
#include "installer/status/unified_images.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "images/entries/uki.h"
}

namespace {

const char uki_dir[] = "/EFI/Linux";

bool is_image_name(const char *name, uint32_t len)
{
    // The shortest name accepted has 5 characters, as "a.efi". The length is tested first because
    // name[len - 4] would otherwise reach before the name; the upper limit applies to the whole
    // name, which becomes the id with its ".efi".
    if (len < 5 || len >= ENTRY_ID_SIZE || name[0] == '.' || name[len - 4] != '.')
        return false;
    std::string ext(name + len - 3, 3);
    for (char &c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return ext == "efi";
}

// The readdir callback, with the vector of names as ctx; directories are left out even when their
// name fits.
int collect(void *ctx, const char *name, uint32_t len, int type)
{
    if (type == FS_TYPE_FILE && is_image_name(name, len))
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(name, len);
    return 0;
}

// A section's first max bytes; false after a read error.
bool read_section(fs_volume *v, const fs_file &f, const uki_section &s, uint32_t max,
                  std::string *out)
{
    uint32_t len = s.size < max ? s.size : max;
    out->assign(len, '\0');
    // An empty section succeeds without a read and gives an empty string; a short read counts as
    // an error.
    return !len || v->ops->read(v, &f, s.offset, out->data(), len) == static_cast<int32_t>(len);
}

// The entry of the image at path, or the reason it is not shown.
std::string read_image(fs_volume *v, const std::string &path, const std::string &name,
                       boot_entry *e)
{
    fs_file f;
    int r = fs_open(v, path.c_str(), &f);
    if (r < 0)
        return fs_error_text(r);
    // Only the start of the file is read, less than UKI_HEAD_SIZE for a small file. The parser
    // gets the full file size as well, since sections can lie beyond these bytes.
    std::vector<uint8_t> head(std::min<uint64_t>(f.size, UKI_HEAD_SIZE));
    if (v->ops->read(v, &f, 0, head.data(), static_cast<uint32_t>(head.size())) !=
        static_cast<int32_t>(head.size()))
        return fs_error_text(FS_E_IO);
    uki_layout l;
    r = uki_layout_parse(head.data(), static_cast<uint32_t>(head.size()), f.size, &l);
    if (r != UKI_OK)
        return uki_error(r);
    std::string osrel, uname, cmdline;
    if (!read_section(v, f, l.section[UKI_OSREL], UKI_OSREL_MAX, &osrel) ||
        !read_section(v, f, l.section[UKI_UNAME], UKI_UNAME_MAX, &uname) ||
        !read_section(v, f, l.section[UKI_CMDLINE], UKI_CMDLINE_MAX, &cmdline))
        return fs_error_text(FS_E_IO);
    if (!uki_entry(e, name.data(), static_cast<uint32_t>(name.size()), osrel.data(),
                   static_cast<uint32_t>(osrel.size()), uname.data(),
                   static_cast<uint32_t>(uname.size()), cmdline.data(),
                   static_cast<uint32_t>(cmdline.size())))
        return "a value too long";
    // The size includes the closing NUL. The path is "/EFI/Linux/", 11 characters, plus a name
    // shorter than ENTRY_ID_SIZE, so linux_path must have room for ENTRY_ID_SIZE + 11 bytes.
    std::memcpy(e->linux_path, path.c_str(), path.size() + 1);
    return "";
}

} // namespace

void scan_unified_images(fs_volume *v, boot_entry *list, int *order, int *count, entries_facts *out)
{
    fs_file dir;
    // A volume without the directory is normal: nothing is noted and the list stays as it was.
    if (fs_open(v, uki_dir, &dir) < 0 || dir.type != FS_TYPE_DIR)
        return;
    std::vector<std::string> names;
    int r = v->ops->readdir(v, &dir, collect, &names);
    if (r < 0)
        out->notes.push_back(std::string("Cannot list ") + uki_dir + ": " + fs_error_text(r));
    for (const std::string &name : names) {
        if (*count >= ENTRIES_MAX)
            break;
        std::string path = std::string(uki_dir) + "/" + name;
        if (entries_find(list, order, *count, name.data(), static_cast<uint32_t>(name.size())) >=
            0) {
            out->hidden.push_back(path + " (an entry file has that id)");
            continue;
        }
        // The image is read into the first free slot; when it is refused, count stays and the next
        // image reuses the slot.
        std::string why = read_image(v, path, name, &list[*count]);
        if (!why.empty()) {
            out->hidden.push_back(path + " (" + why + ")");
            continue;
        }
        // The new index goes to the end for now: order {2, 0, 1} becomes {2, 0, 1, 3}, which is
        // enough for the next lookup. Menu order comes back with the sort after the loop.
        order[*count] = *count;
        ++*count;
    }
    entries_sort(list, order, *count);
}
