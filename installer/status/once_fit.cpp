#include "installer/status/once_fit.h"

#include <cstring>

extern "C" {
#include "images/entries/entry_file.h"
#include "images/loader/core/linux_plan.h"
}

namespace {

// The longest command line the entry's kernel takes, as the loader opens it
// (below the entries root) and reads it from the kernel's header; 0 when the
// file is no kernel the loader starts. *full is the path opened.
uint32_t kernel_cmdline_limit(fs_volume *v, const std::string &root, const boot_entry &e,
                              std::string *full)
{
    char path[ENTRY_FULL_PATH_SIZE];
    fs_file f;
    if (entry_file_open(v, root.c_str(), e.linux_path, path, &f) < 0)
        return 0;
    *full = path;
    unsigned char h[0x240] = {};
    if (v->ops->read(v, &f, 0, h, sizeof h) != static_cast<int32_t>(sizeof h))
        return 0;
    uint16_t version = static_cast<uint16_t>(fs_le16(h + 0x206));
    if (fs_le16(h + 0x1fe) != 0xaa55 || memcmp(h + 0x202, "HdrS", 4) != 0 || version < 0x020a)
        return 0;
    return linux_cmdline_limit(fs_le32(h + 0x238));
}

} // namespace

std::string once_options_note(fs_volume *v, const std::string &root, const boot_entry &e,
                              uint32_t once_options_len)
{
    if (!once_options_len || !e.linux_path[0])
        return "";
    std::string kernel_path;
    uint32_t limit = kernel_cmdline_limit(v, root, e, &kernel_path);
    if (!limit)
        return "";
    uint32_t own = static_cast<uint32_t>(strlen(e.options));
    uint32_t whole = own + (own ? 1 : 0) + once_options_len, passed;
    if (linux_cmdline_fit(limit, whole, own, &passed) != LINUX_CMDLINE_ONCE_DROPPED)
        return "";
    return "boot-once: the options make a command line of " + std::to_string(whole) + " bytes, " +
           kernel_path + " takes " + std::to_string(limit) + ": the loader boots " + e.id +
           " without them";
}
