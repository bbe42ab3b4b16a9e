// The boot entries as the EFI loader finds them: every volume of its
// search order through the loader's own readers, loader/entries below each
// one's root, else below /boot; an id found on an earlier volume not shown
// again; loader.conf beside the first entries found; the menu in the
// entries' own order over all volumes; the paths of each entry from the
// root of the volume that holds it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "installer/io/unique_fd.h"
#include "installer/status/entry_notes.h"
#include "installer/status/uefi_judge.h"

extern "C" {
#include "images/entries/entries.h"
#include "images/entries/entry_file.h"
#include "images/readers/fs.h"
}

namespace {

// A partition as the readers' disk, with heap blocks for their memory.
struct partition_disk {
    unique_fd fd;
    // Owns what alloc hands out; the blocks go with the struct, so it must outlive any use of
    // volume.
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    fs_disk disk{};
    fs_volume volume{};

    // The readers' sector callback, with the partition_disk itself as ctx. The descriptor is the
    // partition's own device, so sector counts from the start of the partition, not of the disk.
    static int read(void *ctx, uint64_t sector, uint32_t count, void *buffer)
    {
        auto *self = static_cast<partition_disk *>(ctx);
        return read_device(self->fd.get(), sector, count, buffer) == 0 ? FS_OK : FS_E_IO;
    }
    static void *alloc(void *ctx, uint32_t size)
    {
        auto *self = static_cast<partition_disk *>(ctx);
        // The trailing () zeroes the block, and a request for 0 bytes still gets 1. When the
        // vector grows, only the owning pointers move, so addresses handed out before stay good.
        self->blocks.emplace_back(new unsigned char[size ? size : 1]());
        return self->blocks.back().get();
    }
};

const char *why_text(int why)
{
    switch (why) {
    case ENTRY_BAD_NO_LINUX: return "no linux or efi line";
    case ENTRY_BAD_FIRMWARE: return "a key only the BIOS loader takes";
    case ENTRY_BAD_ARCH: return "another architecture";
    case ENTRY_BAD_LONG: return "a value too long for the loader";
    case ENTRY_BAD_MANY: return "too many initrd lines";
    case ENTRY_BAD_CHAINLOAD: return "both linux and efi";
    default: return "not shown";
    }
}

struct names {
    std::vector<std::string> list;
};

// The readdir callback, with a names as ctx. It keeps the id, the name without ".conf":
// "linux.conf" gives a length of 5 and "linux". Names that are no entry file give a negative
// length; these, ids of ENTRY_ID_SIZE or longer and names past ENTRIES_MAX are dropped without a
// note.
int collect_name(void *ctx, const char *name, uint32_t len, int type)
{
    auto *n = static_cast<names *>(ctx);
    int32_t id_len = entry_file_id(name, len, type == FS_TYPE_DIR);
    if (id_len >= 0 && id_len < ENTRY_ID_SIZE && n->list.size() < ENTRIES_MAX)
        n->list.emplace_back(name, static_cast<size_t>(id_len));
    return 0;
}

// The text is copied from start, which need not be the buffer's first byte; text stays as it was
// unless the result is 0.
int read_text(fs_volume *v, const std::string &path, std::string *text)
{
    std::string buffer(ENTRY_TEXT_MAX, '\0');
    const char *start = nullptr;
    uint32_t len = 0;
    int r = entry_file_read(v, path.c_str(), buffer.data(), &start, &len);
    if (r == 0)
        text->assign(start, len);
    return r;
}

// What the volumes add up to, filled by scan_volume in search order. The list has its full size
// from the start because entries are parsed straight into list[count]; from grows in step with
// count, so list[i] came from volume from[i].
struct merged {
    std::vector<boot_entry> list = std::vector<boot_entry>(ENTRIES_MAX);
    std::vector<int> from; // volume index of each entry
    int count = 0;
    bool conf_found = false;
    loader_conf conf{};
    std::string conf_text;
};

// The entries of volume index, below its root or below /boot.
void scan_volume(partition_disk &p, size_t index, uefi_volume_facts *vf, merged *m,
                 entries_facts *out)
{
    const int before = m->count;
    for (const char *root : {"", "/boot"}) {
        std::string dir = std::string(root) + "/loader/entries";
        fs_file d;
        if (fs_open(&p.volume, dir.c_str(), &d) < 0 || d.type != FS_TYPE_DIR)
            continue;
        names n;
        int r = p.volume.ops->readdir(&p.volume, &d, collect_name, &n);
        if (r < 0)
            out->notes.push_back("Cannot list " + dir + " on volume " + std::to_string(index + 1) +
                                 ": " + fs_error_text(r));
        for (const std::string &id : n.list) {
            if (m->count == ENTRIES_MAX)
                break;
            // The list is not sorted until all volumes are in, so the plain order 0, 1, 2, ...
            // serves for the lookup; it is built anew because count grows within the loop.
            std::vector<int> order(static_cast<size_t>(m->count));
            for (int i = 0; i < m->count; ++i)
                order[static_cast<size_t>(i)] = i;
            if (entries_find(m->list.data(), order.data(), m->count, id.data(),
                             static_cast<uint32_t>(id.size())) >= 0) {
                out->notes.push_back(id + " on volume " + std::to_string(index + 1) +
                                     ": not shown, an earlier volume has it");
                continue;
            }
            std::string path = dir + "/" + id + ".conf", text;
            if ((r = read_text(&p.volume, path, &text)) < 0) {
                out->notes.push_back("Cannot read " + path + " on volume " +
                                     std::to_string(index + 1) + ": " + entry_file_error(r));
                continue;
            }
            int why = 0;
            // Parses into the first free slot. A refused file does not raise count, so the next
            // one overwrites that slot.
            if (entry_parse_for(&m->list[static_cast<size_t>(m->count)], ENTRY_FOR_EFI, id.data(),
                                static_cast<uint32_t>(id.size()), text.data(),
                                static_cast<uint32_t>(text.size()), &why)) {
                m->from.push_back(static_cast<int>(index));
                ++m->count;
            } else {
                out->hidden.push_back(path + " on volume " + std::to_string(index + 1) + " (" +
                                      why_text(why) + ")");
            }
        }
        // A directory whose files were all refused, unreadable or duplicates counts as empty: the
        // search goes on to /boot, and a volume with nothing there either keeps 0 entries.
        if (m->count == before)
            continue;
        vf->entries_root = root;
        vf->entries = m->count - before;
        // The first volume with entries settles the settings even if its loader.conf cannot be
        // read: the parser then runs on empty text, and later volumes' files are not looked at.
        if (!m->conf_found) {
            m->conf_found = true;
            out->directory = dir;
            std::string conf_path = std::string(root) + "/loader/loader.conf";
            out->conf_read = read_text(&p.volume, conf_path, &m->conf_text) == 0;
            if (!out->conf_read)
                m->conf_text.clear();
            loader_conf_parse(&m->conf, m->conf_text.data(),
                              static_cast<uint32_t>(m->conf_text.size()));
        }
        return;
    }
}

// Tries to open what the entry names, on the volume that holds it and below the root its entries
// were found under. An empty path means there is nothing to check; a failed open becomes a problem
// with its error code.
void check_files(fs_volume *v, const std::string &root, const boot_entry &e, entry_facts *out)
{
    auto check = [&](const char *what, const char *path) {
        char full[ENTRY_FULL_PATH_SIZE];
        fs_file f;
        int r = entry_file_open(v, root.c_str(), path, full, &f);
        if (r < 0)
            out->problems.push_back({what, full, r});
    };
    if (e.efi[0])
        check("EFI program", e.efi);
    if (e.linux_path[0])
        check("kernel", e.linux_path);
    for (int i = 0; i < e.initrd_count; ++i)
        check("initrd", e.initrd[i]);
}

} // namespace

void scan_uefi_entries(std::vector<uefi_volume_facts> *volumes, const adv_facts &adv, uefi_facts *u)
{
    entries_facts *out = &u->entries;
    // Held by pointer because disk.ctx points back at its partition_disk, which must not move, and
    // kept to the end because check_files reads the mounted volumes again after the sort.
    std::vector<std::unique_ptr<partition_disk>> disks;
    merged m;
    for (size_t i = 0; i < volumes->size(); ++i) {
        uefi_volume_facts &vf = (*volumes)[i];
        auto p = std::make_unique<partition_disk>();
        if (!vf.device.empty())
            p->fd = unique_fd(open(vf.device.c_str(), O_RDONLY | O_CLOEXEC));
        p->disk.read = partition_disk::read;
        p->disk.alloc = partition_disk::alloc;
        p->disk.ctx = p.get();
        p->disk.subvolume = "";
        if (p->fd.valid() && fs_mount(&p->volume, &p->disk) == 0) {
            vf.readable = true;
            vf.reader_kind = p->volume.kind ? p->volume.kind : "";
            scan_volume(*p, i, &vf, &m, out);
        }
        // Stored even when the open or the mount failed, so that disks[i] belongs to volume i.
        disks.push_back(std::move(p));
    }
    // Set even when no volume could be read; without entries the function ends here, before any
    // setting is copied or default chosen.
    out->readable = true;
    if (!m.count)
        return;
    std::vector<int> order(static_cast<size_t>(m.count));
    for (int i = 0; i < m.count; ++i)
        order[static_cast<size_t>(i)] = i;
    // The sort has to permute order alone, since from is read through the same indices. With order
    // {2, 0, 1} the first entry shown is list[2], from volume from[2].
    entries_sort(m.list.data(), order.data(), m.count);
    out->default_pattern = m.conf.default_pattern;
    out->default_saved = m.conf.default_saved;
    out->timeout = m.conf.timeout;
    note_conf_settings(m.conf_text, m.conf, &out->warnings);
    for (int i = 0; i < m.count; ++i) {
        const boot_entry &e = m.list[static_cast<size_t>(order[static_cast<size_t>(i)])];
        int from = m.from[static_cast<size_t>(order[static_cast<size_t>(i)])];
        entry_facts f;
        f.id = e.id;
        f.title = e.title;
        partition_disk &p = *disks[static_cast<size_t>(from)];
        check_files(&p.volume, (*volumes)[static_cast<size_t>(from)].entries_root, e, &f);
        out->shown.push_back(std::move(f));
        u->entry_volume.push_back(from);
    }
    choose_entries(m.list.data(), order.data(), m.count, m.conf, adv, out);
}
