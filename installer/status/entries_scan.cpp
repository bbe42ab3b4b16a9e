// The boot entries as the loader finds them at boot: its own file-system
// readers on the device, and its own entry parsing, ordering and choice of
// the default. The scan follows the loader's menu: loader/entries below the
// file system's root, else below /boot; every *.conf there not starting
// with "." and not a directory, at most ENTRIES_MAX names; loader.conf
// beside entries/; the paths of an entry from the file system's root, with
// the loader's fallback below /boot (entry_file_open).
#include "installer/status/status.h"
#include "installer/status/entry_notes.h"
#include "installer/status/once_fit.h"
#include "installer/status/unified_images.h"

#include <strings.h>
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
    // Borrowed from the caller of scan_entries; nothing here closes it.
    int fd = -1;
    // Owns what alloc hands out. The blocks are freed together with this object, so it has to
    // outlive the volume mounted on it. Growth of the vector moves the pointers, not the blocks.
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
    fs_disk disk{};

    // Static, because the readers take plain function pointers; ctx brings the object back. A
    // failed read_device becomes FS_E_IO, whatever its cause.
    static int read(void *ctx, uint64_t sector, uint32_t count, void *buffer)
    {
        auto *self = static_cast<device_disk *>(ctx);
        return read_device(self->fd, sector, count, buffer) == 0 ? FS_OK : FS_E_IO;
    }
    static void *alloc(void *ctx, uint32_t size)
    {
        auto *self = static_cast<device_disk *>(ctx);
        // The closing () zeroes the block. A size of 0 still gets one byte, and a failed
        // allocation throws instead of returning null.
        self->blocks.emplace_back(new unsigned char[size ? size : 1]());
        return self->blocks.back().get();
    }
};

// dropped counts the names beyond the loader's limits; left_out also holds names passed over for
// their spelling, so it can be the longer of the two.
struct names {
    std::vector<std::string> list;
    int dropped = 0;
    std::vector<std::string> left_out; // "NAME (why)"
};

// The readdir callback, with ctx a names object. The name is used with its length throughout, so
// it need not end in a NUL. Skipped names return 0 just as kept ones do.
int collect_name(void *ctx, const char *name, uint32_t len, int type)
{
    auto *n = static_cast<names *>(ctx);
    int32_t id_len = entry_file_id(name, len, type == FS_TYPE_DIR);
    // A negative length means the name is no entry file. It is reported only when
    // skipped_entry_name has a reason, as for "a.CONF"; other files and directories pass silently.
    if (id_len < 0) {
        std::string why = skipped_entry_name(name, len, type == FS_TYPE_DIR);
        if (!why.empty())
            n->left_out.push_back(std::string(name, len) + " (" + why + ")");
        return 0;
    }
    // The limit applies in the order the directory is read, before sorting. A name that breaks
    // both rules is reported as too long.
    if (id_len >= ENTRY_ID_SIZE || n->list.size() == ENTRIES_MAX) {
        ++n->dropped;
        n->left_out.push_back(std::string(name, len) +
                              (id_len >= ENTRY_ID_SIZE
                                   ? " (a name too long for the loader)"
                                   : " (the loader reads " + std::to_string(ENTRIES_MAX) +
                                         " entry files of a directory)"));
        return 0;
    }
    // Only the id is kept, the name without ".conf"; load_entries puts the ending back to open the
    // file.
    n->list.emplace_back(name, static_cast<size_t>(id_len));
    return 0;
}

// The file's text after a byte-order mark, which *bom tells of.
int read_text(fs_volume *v, const std::string &path, std::string *text, bool *bom)
{
    std::string buffer(ENTRY_TEXT_MAX, '\0');
    const char *start = nullptr;
    uint32_t len = 0;
    int r = entry_file_read(v, path.c_str(), buffer.data(), &start, &len);
    // On an error *text and *bom are left as they were.
    if (r < 0)
        return r;
    // start points into buffer, past the mark if there is one, so the text is copied out before
    // buffer goes away.
    text->assign(start, len);
    *bom = start != buffer.data();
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

// The kernel and initrd files of an entry that the loader could not open,
// and those it finds only below /boot.
void check_files(fs_volume *v, const std::string &root, const boot_entry &e, entry_facts *out)
{
    // entry_file_open leaves the path it tried in full, used both for the kernel found and for a
    // problem. With root "/boot", "/vmlinuz" found as "/boot/vmlinuz" is noted in below_boot.
    // "vmlinuz" found as "/vmlinuz" is not: the comparison from full + 1 allows for the missing
    // slash.
    auto check = [&](const char *what, const char *path) {
        char full[ENTRY_FULL_PATH_SIZE];
        fs_file f;
        int r = entry_file_open(v, root.c_str(), path, full, &f);
        if (r >= 0 && !std::strcmp(what, "kernel"))
            out->kernel = full;
        if (r < 0)
            out->problems.push_back({what, full, r});
        else if (!root.empty() && std::strcmp(full, path) != 0 && std::strcmp(full + 1, path) != 0)
            out->below_boot.push_back(path);
    };
    // A linux path goes before an efi one. An entry with neither, such as a chainload entry, has
    // no kernel to check.
    if (e.linux_path[0] || e.efi[0])
        check("kernel", e.linux_path[0] ? e.linux_path : e.efi);
    for (int i = 0; i < e.initrd_count; ++i)
        check("initrd", e.initrd[i]);
}

// What the steps of one scan share: find_entries settles root, load_entries fills list, order and
// count, and load_conf takes loader.conf from the same root.
struct scan {
    scan(fs_volume *volume, entries_facts *facts) : v(volume), out(facts) {}
    fs_volume *v;
    entries_facts *out;
    // Full size from the start, because entries are parsed straight into their slots; only the
    // first count of them are in use.
    std::vector<boot_entry> list = std::vector<boot_entry>(ENTRIES_MAX);
    // Menu position to index in list. Code that wants the menu's order goes through
    // list[order[i]].
    int order[ENTRIES_MAX] = {};
    int count = 0;
    std::string root;
};

void load_entries(scan &s, const std::string &dir, const names &n)
{
    // Starts again for each directory, so nothing from an earlier root is left in the menu.
    s.count = 0;
    for (const std::string &id : n.list) {
        std::string path = dir + "/" + id + ".conf";
        std::string text;
        bool bom = false;
        int r = read_text(s.v, path, &text, &bom);
        if (r < 0) {
            s.out->notes.push_back("Cannot read " + path + ": " + entry_file_error(r));
            continue;
        }
        if (bom)
            s.out->warnings.push_back(byte_order_mark_warning(path));
        int why = 0;
        // Parsed into the next free slot, which is counted only on success, so a rejected entry's
        // slot is used again. collect_name keeps at most ENTRIES_MAX names, which keeps the index
        // within list.
        if (entry_parse(&s.list[s.count], id.c_str(), static_cast<uint32_t>(id.size()), text.data(),
                        static_cast<uint32_t>(text.size()), &why)) {
            s.order[s.count] = s.count;
            ++s.count;
        } else {
            // The parser gives just a code; for a value that is too long, long_value goes through
            // the text again to name the key and its size.
            std::string key = why == ENTRY_BAD_LONG ? long_value(text) : "";
            s.out->hidden.push_back(path + " (" + why_text(why) + (key.empty() ? "" : ": " + key) +
                                    ")");
        }
    }
    entries_sort(s.list.data(), s.order, s.count);
}

// A loader.conf that cannot be read is parsed as an empty text, so conf is filled in either way;
// conf_read tells the two cases apart.
void load_conf(scan &s, loader_conf *conf)
{
    std::string text;
    bool bom = false;
    const std::string path = s.root + "/loader/loader.conf";
    s.out->conf_read = read_text(s.v, path, &text, &bom) == 0;
    if (!s.out->conf_read)
        text.clear();
    if (s.out->conf_read && bom)
        s.out->warnings.push_back(byte_order_mark_warning(path));
    loader_conf_parse(conf, text.data(), static_cast<uint32_t>(text.size()));
    // Comes after the parse, since its warning about a refused timeout also tells which timeout
    // conf ended up with.
    note_conf_settings(text, *conf, &s.out->warnings);
}

// Looks in loader/entries below each root until one shows an entry.
void find_entries(scan &s)
{
    // The file system's root is tried first; /boot is reached only if no entry there could be
    // used.
    for (const char *root : {"", "/boot"}) {
        std::string dir = std::string(root) + "/loader/entries";
        fs_file d;
        if (fs_open(s.v, dir.c_str(), &d) < 0 || d.type != FS_TYPE_DIR)
            continue;
        names n;
        int r = s.v->ops->readdir(s.v, &d, collect_name, &n);
        // A listing that breaks off is noted, but the names collected up to then are still loaded.
        if (r < 0)
            s.out->notes.push_back("Cannot list " + dir + ": " + fs_error_text(r));
        if (n.dropped)
            s.out->notes.push_back(dir + ": " + std::to_string(n.dropped) +
                                   " entries not shown (more than " + std::to_string(ENTRIES_MAX) +
                                   ", or long names)");
        for (const std::string &name : n.left_out)
            s.out->hidden.push_back(dir + "/" + name);
        load_entries(s, dir, n);
        // Counts parsed entries, not files: a directory with nothing but rejected files lets the
        // search go on to /boot, while its notes and hidden files stay in the report.
        if (s.count) {
            s.root = root;
            s.out->directory = dir;
            return;
        }
    }
}

} // namespace

void gather_background(fs_volume *v, const loader_look &look, graphics_facts *g)
{
    g->background = look.background;
    size_t n = g->background.size();
    fs_file f;
    // No background set is not a problem, so background_problem stays as it was.
    if (!n)
        return;
    // The length tests keep n - 4 and n - 5 from wrapping below zero and want something before the
    // ending: ".jpg" alone has n = 4 and is refused, "a.JPG" passes. The ending is judged before
    // the file is opened, so one problem at most is reported.
    if (!(n > 4 && strcasecmp(g->background.c_str() + n - 4, ".jpg") == 0) &&
        !(n > 5 && strcasecmp(g->background.c_str() + n - 5, ".jpeg") == 0))
        g->background_problem = "not a JPEG file (.jpg or .jpeg), the only kind the loader reads";
    else if (fs_open(v, g->background.c_str(), &f) < 0)
        g->background_problem = "not found on the partition of loader.conf";
    else if (f.type != FS_TYPE_FILE)
        g->background_problem = "not a file";
}

// Fills *out as far as it gets: a failed mount leaves mount_code, and a volume without entries
// stops before loader.conf is read.
void scan_entries(int device_fd, const std::string &subvolume, const adv_facts &adv,
                  entries_facts *out)
{
    // Declared before the volume, so it is destroyed after it. ctx points back at this very
    // object, so it must not be copied or moved once set up.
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
    // Comes after find_entries, whose load_entries resets count, and works on the same list, order
    // and count; the menu is empty only if both found nothing.
    scan_unified_images(s.v, s.list.data(), s.order, &s.count, out);
    if (!s.count)
        return;
    loader_conf conf;
    load_conf(s, &conf);
    out->default_pattern = conf.default_pattern;
    out->default_saved = conf.default_saved;
    out->timeout = conf.timeout;
    out->editor_off = conf.editor_off;
    // Just whether a password is set; the password itself does not go into the facts.
    out->editor_password = conf.editor_password[0] != 0;
    gather_background(&v, conf.look, &out->graphics);

    // Built in menu order, so that shown[i] and order[i] are the same entry: note_default uses the
    // default's position as an index into shown.
    for (int i = 0; i < s.count; ++i) {
        const boot_entry &e = s.list[s.order[i]];
        entry_facts f;
        f.id = e.id;
        f.title = e.title;
        check_files(&v, s.root, e, &f);
        out->shown.push_back(std::move(f));
    }
    // Needs shown complete. The result is the length of the options given after the id in the
    // boot-once command, 0 when there is no command.
    uint32_t rest_len = choose_entries(s.list.data(), s.order, s.count, conf, adv, out);
    // once_pos is a menu position, hence the step through order. It is negative when the command's
    // id names no entry, and then there are no options to check.
    if (out->once_pos >= 0) {
        const boot_entry &e = s.list[s.order[out->once_pos]];
        std::string note = once_options_note(&v, s.root, e, rest_len);
        if (!note.empty())
            out->notes.push_back(note);
    }
}
