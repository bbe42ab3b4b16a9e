// Entry files that this system holds but the disk does not yet: a file
// written a moment ago (by kernel-install, say) whose data, or whose name,
// the file system has not written out. The loader reads the disk, so such
// a file is no entry at the next boot until it is; quintaro-status names it.
#include <dirent.h>

#include <cstdio>
#include <memory>

#include "installer/status/status.h"

extern "C" {
#include "images/entries/entries.h"
#include "images/entries/entry_file.h"
}

namespace {

constexpr const char *unwritten_why =
    " (not yet on the disk: the file system has not written it out; run sync)";

// Whether the file, as this system reads it, is an entry the loader shows.
bool shown_here(const std::string &path, const std::string &id)
{
    std::unique_ptr<FILE, int (*)(FILE *)> file(fopen(path.c_str(), "re"), fclose);
    if (!file)
        return false;
    std::string text(ENTRY_TEXT_MAX + 1, '\0');
    size_t n = fread(text.data(), 1, text.size(), file.get());
    if (n == 0 || n > ENTRY_TEXT_MAX)
        return false;
    text.resize(n);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);
    boot_entry e;
    return entry_parse(&e, id.data(), static_cast<uint32_t>(id.size()), text.data(),
                       static_cast<uint32_t>(text.size()), nullptr) != 0;
}

} // namespace

void note_unwritten_entries(status_facts *f)
{
    entries_facts &e = f->entries;
    if (!e.readable)
        return;
    const std::string mount = mount_point(*f), host_dir = entries_directory(*f);
    if (host_dir.size() < mount.size())
        return;
    const std::string fs_dir = host_dir.substr(mount.size());
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(host_dir.c_str()), closedir);
    for (struct dirent *d; dir && (d = readdir(dir.get()));) {
        const std::string name = d->d_name;
        int32_t id_len =
            entry_file_id(name.data(), static_cast<uint32_t>(name.size()), d->d_type == DT_DIR);
        if (id_len < 0 || id_len >= ENTRY_ID_SIZE)
            continue;
        const std::string id = name.substr(0, static_cast<size_t>(id_len));
        bool seen = false;
        for (const entry_facts &x : e.shown)
            seen = seen || x.id == id;
        if (seen || !shown_here(host_dir + "/" + name, id))
            continue;
        // Shown here, not on the disk: its data (the disk's file is empty
        // or holes, so no linux line) or its name is not there. A file left
        // out for its name or for the loader's limit keeps that reason.
        const std::string path = fs_dir + "/" + name;
        bool named = false;
        for (std::string &h : e.hidden) {
            if (h.compare(0, path.size() + 2, path + " (") != 0)
                continue;
            named = true;
            if (h == path + " (no linux line)")
                h = path + unwritten_why;
        }
        if (!named)
            e.hidden.push_back(path + unwritten_why);
    }
}
