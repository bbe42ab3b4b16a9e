// The EFI loader in the directory and the firmware boot entries that start
// it. Only reads.
#include "installer/status/efi_status.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "installer/efi/first_stage.h"
#include "installer/patch/patch.h"
#include "installer/status/json.h"
#include "installer/status/status.h"

namespace {

// The size limit handed to read_whole_file for the loader file: 64 << 20 is 67108864 bytes.
constexpr size_t largest_image = 64u << 20;

// The file's path below the root of its file system, as the firmware's
// file-path node names it (with slashes here).
std::string path_below_root(const char *directory, dev_t *device)
{
    char resolved[PATH_MAX];
    struct stat st;
    // Symbolic links are resolved first, so that the path and the device are those of the real
    // directory. On failure the result is "" and *device stays as the caller set it.
    if (!realpath(directory, resolved) || stat(resolved, &st) != 0)
        return "";
    *device = st.st_dev;
    std::string below = install_subdirectory(resolved, st.st_dev);
    // A directory that is itself the root comes back as "/", which is dropped to avoid a double
    // slash: "/tarvokenx64.efi", but "/EFI/tarvoken/tarvokenx64.efi" for "/EFI/tarvoken".
    return (below == "/" ? "" : below) + "/" + efi_loader_name;
}

// An entry for the signed first stage beside the loader (quintaro-efi
// --shim) starts the loader too: the first stage's load options or its CSV
// name it.
std::string first_stage_path(const char *directory, const std::string &loader_path)
{
    std::string file = std::string(directory) + "/" + first_stage_name;
    // The empty result tells find_entries not to compare entries with a first stage at all.
    if (access(file.c_str(), F_OK) != 0)
        return "";
    // Keeps the loader's path up to and including its last slash and puts the first stage's name
    // in place of the loader's.
    return loader_path.substr(0, loader_path.rfind('/') + 1) + first_stage_name;
}

// Needs f->path_on_esp and device from path_below_root, so gather_efi_status calls that first. It
// leaves either a reason in unknown_why or entries_known set.
void find_entries(const char *directory, const char *variables_dir, dev_t device,
                  efi_status_facts *f)
{
    const std::string first_stage = first_stage_path(directory, f->path_on_esp);
    boot_variables vars = read_boot_variables(variables_dir);
    if (!vars.readable) {
        f->unknown_why = "the firmware's variables cannot be read: ";
        f->unknown_why += vars.not_readable;
        return;
    }
    // Set before the search, so that an empty list means no entry starts the loader, as opposed to
    // not knowing.
    f->entries_known = true;
    std::optional<partition_facts> partition =
        find_partition_under("/sys/dev/block", "/dev", device);
    for (const firmware_entry &e : vars.entries) {
        // Null when no partition was found for the device; the entries are still compared, with
        // the path and that null.
        const partition_facts *part = partition ? &*partition : nullptr;
        // The parse code is tested first, so the option of an entry that did not parse is not
        // looked at. An entry stays when it points at the loader or, if there is one, at the first
        // stage.
        if (e.parse_code != LOAD_OPTION_OK ||
            (!load_option_points_at(e.option, part, f->path_on_esp) &&
             (first_stage.empty() || !load_option_points_at(e.option, part, first_stage))))
            continue;
        efi_entry_facts x;
        x.name = boot_entry_name(e.number);
        x.description = e.option.description;
        x.active = (e.option.attributes & load_option_active) != 0;
        // Counted from 0, negative when BootOrder does not list the entry.
        x.order_position = e.order_position;
        f->entries.push_back(x);
    }
}

// Positions are shown from 1: name Boot0003, description Linux, active and order_position 0 give:
// Boot0003 "Linux" (active, number 1 in BootOrder).
std::string entry_text(const efi_entry_facts &e)
{
    std::string text = e.name;
    text += " \"";
    text += shown(e.description);
    text += "\" (";
    text += e.active ? "active, " : "inactive, ";
    if (e.order_position < 0) {
        text += "not in BootOrder)";
    } else {
        text += "number ";
        text += std::to_string(e.order_position + 1);
        text += " in BootOrder)";
    }
    return text;
}

} // namespace

// Expects fresh facts: what does not apply is left at its default, and the entries found are
// appended.
void gather_efi_status(const char *directory, const char *firmware_dir, const char *variables_dir,
                       efi_status_facts *f)
{
    f->file = std::string(directory) + "/" + efi_loader_name;
    std::vector<unsigned char> bytes;
    // errno is looked at straight after the failed read, before another call can change it. ENOENT
    // leaves present false; another error, such as EACCES, means a loader that is there but
    // unreadable, with the reason in not_read.
    if (read_whole_file(f->file.c_str(), largest_image, &bytes) == 0) {
        f->present = true;
        efi_image_facts image = inspect_efi_image(bytes);
        f->image_kind = image.kind;
        f->version = image.version;
    } else if (errno != ENOENT) {
        f->present = true;
        f->not_read = strerror(errno);
    }
    dev_t device = 0;
    f->path_on_esp = path_below_root(directory, &device);

    struct stat st;
    // The firmware directory tells how the system was started; without it the variables are not
    // looked at, and unknown_why says so.
    f->uefi = stat(firmware_dir, &st) == 0 && S_ISDIR(st.st_mode);
    if (!f->uefi)
        f->unknown_why = "this system was not started by UEFI firmware";
    else
        find_entries(directory, variables_dir, device, f);
}

void print_efi_text(const efi_status_facts &f, std::string *out)
{
    *out += "EFI loader: ";
    if (!f.present) {
        *out += "none (no ";
        *out += efi_loader_name;
        *out += " in the directory)";
    } else {
        *out += shown(f.file);
        // not_read comes before image_kind, which still has its default when the file was not read
        // and would give a wrong reason.
        if (!f.not_read.empty()) {
            *out += " cannot be read: ";
            *out += f.not_read;
        } else if (f.image_kind == EFI_IMAGE_OK) {
            *out += ", version ";
            *out += shown(f.version);
        } else {
            *out += " is ";
            *out += efi_image_problem(f.image_kind);
        }
    }
    *out += "\nfirmware boot entry: ";
    if (!f.entries_known) {
        *out += "cannot tell (";
        *out += f.unknown_why;
        *out += ')';
    } else if (f.entries.empty()) {
        *out += "none starts ";
        *out += shown(f.path_on_esp);
    }
    // When the entries are not known the list is empty, so nothing follows the "cannot tell" text.
    for (size_t i = 0; i < f.entries.size(); ++i) {
        if (i)
            *out += "; ";
        *out += entry_text(f.entries[i]);
    }
    *out += '\n';
}

std::string efi_json(const efi_status_facts &f)
{
    // Appended piece by piece, never a literal + a temporary string: g++ 12
    // at -O3 warns falsely (-Wrestrict) about that.
    struct members {
        std::string text = "{";
        // value must be JSON already: strings go through json_quote first, while numbers,
        // booleans, null and lists are passed as they are.
        void add(const char *key, const std::string &value)
        {
            if (text.size() > 1)
                text += ',';
            text += json_quote(key);
            text += ':';
            text += value;
        }
        std::string close() { return text + "}"; }
    };
    const std::string null = "null";
    auto boolean = [](bool b) { return std::string(b ? "true" : "false"); };
    // The version is given only for a file that was read and recognised as the loader; otherwise
    // it is null.
    bool ours = f.present && f.not_read.empty() && f.image_kind == EFI_IMAGE_OK;

    members o;
    o.add("file", json_quote(f.file));
    o.add("present", boolean(f.present));
    if (!f.present)
        o.add("image", null);
    else
        o.add("image",
              json_quote(f.not_read.empty() ? efi_image_problem(f.image_kind) : f.not_read));
    o.add("version", ours ? json_quote(f.version) : null);
    o.add("path_on_esp", json_quote(f.path_on_esp));
    o.add("uefi", boolean(f.uefi));
    std::string list = "[";
    for (const efi_entry_facts &e : f.entries) {
        if (list.size() > 1)
            list += ',';
        members x;
        x.add("name", json_quote(e.name));
        x.add("description", json_quote(e.description));
        x.add("active", boolean(e.active));
        // Counted from 0 here, unlike in the text report: position 0 is "number 1 in BootOrder"
        // there.
        x.add("boot_order_position",
              e.order_position < 0 ? null : std::to_string(e.order_position));
        list += x.close();
    }
    list += ']';
    // null says the entries could not be determined, [] that none starts the loader. The next
    // member holds the reason in the first case and null in the second.
    o.add("boot_entries", f.entries_known ? list : null);
    o.add("boot_entries_unknown", f.entries_known ? null : json_quote(f.unknown_why));
    return o.close();
}
