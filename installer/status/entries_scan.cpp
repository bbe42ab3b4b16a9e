// The boot entries as the loader finds them at boot: its own file-system
// readers on the device, and its own entry parsing, ordering and choice of
// the default. The scan follows the loader's menu: loader/entries below the
// file system's root, else below /boot; every *.conf there not starting
// with "." and not a directory, at most ENTRIES_MAX names; loader.conf
// beside entries/; the paths of an entry below the entries root.
#include "installer/status/status.h"
#include "installer/status/once_fit.h"

#include <unistd.h>

#include <cstring>
#include <memory>

extern "C" {
#include "images/entries/entries.h"
#include "images/entries/entry_file.h"
#include "images/readers/fs.h"
}


namespace {

// The device as the readers' disk, with heap blocks for their memory.
struct device_disk {
    int fd = -1;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    fs_disk disk{};

    static int read(void *ctx, uint64_t sector, uint32_t count, void *buffer)
    {
        auto *self = static_cast<device_disk *>(ctx);
        return read_device(self->fd, sector, count, buffer) == 0 ? FS_OK : FS_E_IO;
    }
    static void *alloc(void *ctx, uint32_t size)
    {
        auto *self = static_cast<device_disk *>(ctx);
        self->blocks.emplace_back(new unsigned char[size ? size : 1]());
        return self->blocks.back().get();
    }
};

struct names {
    std::vector<std::string> list;
    int dropped = 0;
};

int collect_name(void *ctx, const char *name, uint32_t len, int type)
{
    auto *n = static_cast<names *>(ctx);
    int32_t id_len = entry_file_id(name, len, type == FS_TYPE_DIR);
    if (id_len < 0)
        return 0;
    if (id_len >= ENTRY_ID_SIZE || n->list.size() == ENTRIES_MAX) {
        ++n->dropped;
        return 0;
    }
    n->list.emplace_back(name, static_cast<size_t>(id_len));
    return 0;
}

int read_text(fs_volume *v, const std::string &path, std::string *text)
{
    std::string buffer(ENTRY_TEXT_MAX, '\0');
    const char *start = nullptr;
    uint32_t len = 0;
    int r = entry_file_read(v, path.c_str(), buffer.data(), &start, &len);
    if (r < 0)
        return r;
    text->assign(start, len);
    return 0;
}

const char *why_text(int why)
{
    switch (why) {
    case ENTRY_BAD_NO_LINUX: return "no linux line";
    case ENTRY_BAD_FIRMWARE: return "a key for other firmware";
    case ENTRY_BAD_ARCH: return "another architecture";
    case ENTRY_BAD_LONG: return "a value too long for the loader";
    case ENTRY_BAD_MANY: return "too many initrd lines";
    case ENTRY_BAD_CHAINLOAD: return "a chainload value the loader does not take";
    default: return "not shown";
    }
}

// A path of an entry joined to the entries root, as the loader joins it.
std::string entry_path(const std::string &root, const char *path)
{
    std::string full = root;
    if (path[0] != '/')
        full += '/';
    return full + path;
}

// The kernel and initrd files of an entry that the loader could not open.
void check_files(fs_volume *v, const std::string &root, const boot_entry &e, entry_facts *out)
{
    auto check = [&](const char *what, const char *path) {
        std::string full = entry_path(root, path);
        fs_file f;
        int r = full.size() >= ENTRY_PATH_SIZE + 256 ? FS_E_NAMETOOLONG : fs_open(v, full.c_str(), &f);
        if (r == 0 && f.type != FS_TYPE_FILE)
            r = FS_E_ISDIR;
        if (r < 0)
            out->problems.push_back({what, full, r});
    };
    if (e.linux_path[0])
        check("kernel", e.linux_path);
    for (int i = 0; i < e.initrd_count; ++i)
        check("initrd", e.initrd[i]);
}

struct scan {
    scan(fs_volume *volume, entries_facts *facts) : v(volume), out(facts) {}
    fs_volume *v;
    entries_facts *out;
    std::vector<boot_entry> list = std::vector<boot_entry>(ENTRIES_MAX);
    int order[ENTRIES_MAX] = {};
    int count = 0;
    std::string root;
};

void load_entries(scan &s, const std::string &dir, const names &n)
{
    s.count = 0;
    for (const std::string &id : n.list) {
        std::string path = dir + "/" + id + ".conf";
        std::string text;
        int r = read_text(s.v, path, &text);
        if (r < 0) {
            s.out->notes.push_back("Cannot read " + path + ": " + entry_file_error(r));
            continue;
        }
        int why = 0;
        if (entry_parse(&s.list[s.count], id.c_str(), static_cast<uint32_t>(id.size()), text.data(),
                        static_cast<uint32_t>(text.size()), &why)) {
            s.order[s.count] = s.count;
            ++s.count;
        } else {
            s.out->hidden.push_back(path + " (" + why_text(why) + ")");
        }
    }
    entries_sort(s.list.data(), s.order, s.count);
}

void load_conf(scan &s, loader_conf *conf)
{
    std::string text;
    s.out->conf_read = read_text(s.v, s.root + "/loader/loader.conf", &text) == 0;
    if (!s.out->conf_read)
        text.clear();
    loader_conf_parse(conf, text.data(), static_cast<uint32_t>(text.size()));
}

// Looks in loader/entries below each root until one shows an entry.
void find_entries(scan &s)
{
    for (const char *root : {"", "/boot"}) {
        std::string dir = std::string(root) + "/loader/entries";
        fs_file d;
        if (fs_open(s.v, dir.c_str(), &d) < 0 || d.type != FS_TYPE_DIR)
            continue;
        names n;
        int r = s.v->ops->readdir(s.v, &d, collect_name, &n);
        if (r < 0)
            s.out->notes.push_back("Cannot list " + dir + ": " + fs_error_text(r));
        if (n.dropped)
            s.out->notes.push_back(dir + ": " + std::to_string(n.dropped) + " entries not shown (more than " +
                                   std::to_string(ENTRIES_MAX) + ", or long names)");
        load_entries(s, dir, n);
        if (s.count) {
            s.root = root;
            s.out->directory = dir;
            return;
        }
    }
}

} // namespace

void scan_entries(int device_fd, const std::string &subvolume, const adv_facts &adv,
                  entries_facts *out)
{
    device_disk disk;
    disk.fd = device_fd;
    disk.disk.read = device_disk::read;
    disk.disk.alloc = device_disk::alloc;
    disk.disk.ctx = &disk;
    disk.disk.subvolume = subvolume.c_str();

    fs_volume v{};
    int r = fs_mount(&v, &disk.disk);
    if (r < 0) {
        out->mount_code = r;
        return;
    }
    out->readable = true;
    out->reader_kind = v.kind ? v.kind : "";

    scan s(&v, out);
    find_entries(s);
    if (!s.count)
        return;
    loader_conf conf;
    load_conf(s, &conf);
    out->default_pattern = conf.default_pattern;
    out->default_saved = conf.default_saved;
    out->timeout = conf.timeout;

    for (int i = 0; i < s.count; ++i) {
        const boot_entry &e = s.list[s.order[i]];
        entry_facts f;
        f.id = e.id;
        f.title = e.title;
        check_files(&v, s.root, e, &f);
        out->shown.push_back(std::move(f));
    }
    const char *saved = adv.has_menu_save ? adv.menu_save.data() : "";
    uint32_t saved_len = adv.has_menu_save ? static_cast<uint32_t>(adv.menu_save.size()) : 0;
    out->default_pos = entries_default(s.list.data(), s.order, s.count, &conf, saved, saved_len);
    if (adv.has_once) {
        uint32_t id_at = 0, id_len = 0, rest = 0, rest_len = 0;
        boot_once_split(adv.once.data(), static_cast<uint32_t>(adv.once.size()), &id_at, &id_len, &rest,
                        &rest_len);
        out->once_id.assign(adv.once.data() + id_at, id_len);
        out->once_pos = entries_find(s.list.data(), s.order, s.count, adv.once.data() + id_at, id_len);
        if (out->once_pos >= 0) {
            const boot_entry &e = s.list[s.order[out->once_pos]];
            std::string note = once_options_note(&v, entry_path(s.root, e.linux_path), e, rest_len);
            if (!note.empty())
                out->notes.push_back(note);
        }
    }
}
