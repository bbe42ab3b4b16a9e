// The UEFI verdict: whether the firmware starts the EFI loader in the
// directory and the loader finds its default entry on the partitions it
// searches; and the report's last lines, the BIOS and the UEFI verdicts
// side by side.
#include "installer/status/uefi_judge.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <strings.h>

#include "installer/discovery/fs_kind.h"
#include "installer/status/json.h"

namespace {

// Judges the UEFI boot in two stages, first the EFI loader and its firmware entry, then the boot
// entries on the partitions searched. Each stage returns a reason, and an empty reason means no
// problem, so the verdict is simply whether the reason stayed empty. judge_uefi stores the result
// in the status_facts, and the text and JSON printers and machine_boots read it from there. While
// it is null, they fall back to the BIOS verdict or print null.
std::string num(uint64_t v) { return std::to_string(v); }

// The EFI loader file and a firmware boot entry for it: what the firmware
// needs to start it. "" when both are there (or the entries cannot be
// read).
std::string judge_efi_loader(const status_facts &f)
{
    const efi_status_facts &e = f.efi;
    // Tested first, because the advice in the later messages names this directory, which is of use
    // only on a FAT file system.
    if (f.kind != FS_FAT)
        return f.directory + " is not on a FAT file system: the firmware starts the EFI loader "
                             "from the EFI system partition; run quintaro-status on its directory "
                             "there";
    const std::string install = ", run quintaro-efi " + f.directory;
    if (!e.present)
        return "no EFI loader in " + f.directory + install;
    if (!e.not_read.empty())
        return "the EFI loader cannot be read (" + e.not_read + ")";
    if (e.image_kind != EFI_IMAGE_OK)
        return e.file + " is " + efi_image_problem(e.image_kind) + install;
    // Started from EFI/BOOT, the firmware needs no entry of its own.
    bool removable = strcasecmp(e.path_on_esp.c_str(), "/EFI/BOOT/tarvokenx64.efi") == 0;
    // An empty list counts against the loader only when the entries could be read; with
    // entries_known false it proves nothing.
    if (e.entries_known && e.entries.empty() && !removable)
        return "no firmware boot entry starts " + e.path_on_esp + ", run quintaro-efi --register " +
               f.directory;
    return "";
}

std::string judge_uefi_entries(const uefi_facts &u)
{
    const entries_facts &e = u.entries;
    // With one volume this reads "on the 1 partition", with three "on the 3 partitions".
    if (e.shown.empty())
        return "no boot entries on the " + num(u.volumes.size()) +
               (u.volumes.size() == 1 ? " partition" : " partitions") + " the EFI loader searches";
    return chosen_entry_problem(e);
}

// The EFI loader uses the ADV of the directory's loader file when the file
// lies where it was installed.
bool adv_usable(const status_facts &f)
{
    // first_difference is also -1 before any comparison, so it means agreement only together with
    // map_ok.
    return f.kind != FS_BTRFS && f.has_loader_file && f.map_ok && f.first_difference < 0 &&
           f.loader.extents_complete;
}

const char *part_kind_text(int kind)
{
    switch (kind) {
    case UEFI_PART_START: return ", started from";
    case UEFI_PART_XBOOTLDR: return ", extended boot loader partition";
    default: return "";
    }
}

void line(std::string *out, const std::string &key, const std::string &value)
{
    *out += key + ": " + value + "\n";
}

void report_volumes(const uefi_facts &u, std::string *out)
{
    if (!u.not_searched.empty())
        line(out, "UEFI partitions", shown(u.not_searched));
    for (size_t i = 0; i < u.volumes.size(); ++i) {
        const uefi_volume_facts &v = u.volumes[i];
        // Number 0 stands for a whole device. A full line may read "partition 1, started from
        // (/dev/sda1, fat16, 3 entries in /loader/entries)".
        std::string text = v.number ? "partition " + num(v.number) : std::string("the device");
        text += part_kind_text(v.kind);
        text += " (" + shown(v.device.empty() ? "no device file" : v.device) + ", ";
        text += v.readable ? v.reader_kind : std::string("no file system the loader reads");
        if (v.entries)
            text += ", " + num(static_cast<uint64_t>(v.entries)) + " entries in " +
                    (v.entries_root.empty() ? "/" : v.entries_root + "/") + "loader/entries";
        line(out, "UEFI volume " + num(i + 1), text + ")");
    }
}

void report_entries(const uefi_facts &u, std::string *out)
{
    const entries_facts &e = u.entries;
    if (u.volumes.empty())
        return; // not searched: the reason says why
    line(out, "UEFI ADV",
         u.adv_used ? "the loader file's"
                    : "none (the loader file is missing or "
                      "has moved: the ADV is not used)");
    for (size_t i = 0; i < e.shown.size(); ++i) {
        const entry_facts &x = e.shown[i];
        // entry_volume runs parallel to shown and counts from 0; adding 1 matches the "UEFI
        // volume" numbers printed before.
        std::string text = shown(x.id) + " \"" + shown(x.title) + "\" on volume " +
                           num(static_cast<uint64_t>(u.entry_volume[i]) + 1);
        line(out, "UEFI entry " + num(i + 1), text + entry_state_text(e, i));
    }
    report_entry_remarks(e, "UEFI ", out);
}

std::string verdict_text(bool boots, const std::string &reason)
{
    return boots ? "boots" : "will not boot: " + reason;
}

} // namespace

void forget_entries_off_esp(status_facts *f)
{
    // On a FAT directory, or when the system was not started by UEFI, the gathered entries stay as
    // they are.
    if (f->kind == FS_FAT || !f->efi.uefi)
        return;
    // Marking the list unknown, not just emptying it, keeps it from being read as "no entry
    // exists".
    f->efi.entries_known = false;
    f->efi.entries.clear();
    f->efi.unknown_why = f->directory + " is not on the EFI system partition, which is FAT";
}

void judge_uefi(status_facts *f, bool machine_uses)
{
    auto u = std::make_shared<uefi_facts>();
    u->machine_uses = machine_uses;
    // The loader's problem is kept, but the scan below still runs on FAT, so the report lists
    // volumes and entries even when the loader cannot start.
    u->reason = judge_efi_loader(*f);
    struct stat st;
    // On other file systems nothing is searched; the reason is already set there, since
    // judge_efi_loader refuses them.
    if (f->kind == FS_FAT && stat(f->directory.c_str(), &st) == 0) {
        u->volumes = uefi_search_order(st.st_dev);
        if (u->volumes.empty()) {
            // A device of its own (no partition of a disk): the loader
            // started from it reads it alone.
            u->not_searched = "the device is no partition of a disk: only it is searched";
            uefi_volume_facts v;
            v.device = f->device;
            u->volumes.push_back(v);
        }
        u->adv_used = adv_usable(*f);
        // An unusable ADV is replaced by an empty one, so no boot-once or saved entry from it
        // affects the choice.
        scan_uefi_entries(&u->volumes, u->adv_used ? f->adv : adv_facts{}, u.get());
        // An entry problem is reported only when the loader itself has none; the earlier obstacle
        // wins.
        if (u->reason.empty())
            u->reason = judge_uefi_entries(*u);
    }
    u->boots = u->reason.empty();
    f->uefi = u;
}

bool machine_boots(const status_facts &f)
{
    // A UEFI verdict judged without machine_uses is shown in the report but leaves the exit status
    // to the BIOS verdict.
    return f.uefi && f.uefi->machine_uses ? f.uefi->boots : f.boots;
}

std::string verdict_line(const status_facts &f)
{
    if (!f.uefi)
        return verdict_text(f.boots, f.reason);
    return "UEFI: " + verdict_text(f.uefi->boots, f.uefi->reason);
}

void print_verdict_text(const status_facts &f, std::string *out)
{
    if (!f.uefi) {
        *out += shown(verdict_text(f.boots, f.reason)) + "\n";
        return;
    }
    report_volumes(*f.uefi, out);
    report_entries(*f.uefi, out);
    // The BIOS line is left out only when this machine starts by UEFI and the boot sector is not
    // the kit's. The UEFI verdict comes last, so the report still ends with a verdict.
    if (f.boot.is_kit || !f.uefi->machine_uses)
        *out += "BIOS: " + shown(verdict_text(f.boots, f.reason)) + "\n";
    *out += shown(verdict_line(f)) + "\n";
}

std::string uefi_json(const status_facts &f)
{
    if (!f.uefi)
        return "null";
    const uefi_facts &u = *f.uefi;
    std::string s = "{\"machine_uses\":";
    s += u.machine_uses ? "true" : "false";
    s += ",\"volumes\":[";
    for (size_t i = 0; i < u.volumes.size(); ++i) {
        const uefi_volume_facts &v = u.volumes[i];
        if (i)
            s += ',';
        s += "{\"device\":";
        s += json_quote(v.device);
        s += ",\"partition\":";
        s += num(v.number);
        s += ",\"kind\":";
        s += json_quote(v.kind == UEFI_PART_START      ? "started from"
                        : v.kind == UEFI_PART_XBOOTLDR ? "xbootldr"
                                                       : "other");
        s += ",\"file_system\":";
        // null marks a volume whose file system the loader cannot read, as distinct from a
        // readable one with 0 entries.
        s += v.readable ? json_quote(v.reader_kind) : std::string("null");
        s += ",\"entries\":";
        s += num(static_cast<uint64_t>(v.entries));
        s += '}';
    }
    s += "],\"adv_used\":";
    s += u.adv_used ? "true" : "false";
    s += ",\"entries\":";
    s += entries_json(u.entries);
    s += ",\"entry_volumes\":[";
    for (size_t i = 0; i < u.entry_volume.size(); ++i) {
        if (i)
            s += ',';
        // Counted from 1 as in the text report: the value 1 means the first element of "volumes",
        // which a JSON reader indexes as 0.
        s += num(static_cast<uint64_t>(u.entry_volume[i]) + 1);
    }
    s += "],\"boots\":";
    s += u.boots ? "true" : "false";
    s += ",\"verdict\":";
    // The reason goes in without the "UEFI: " prefix and without shown, as json_quote does the
    // quoting.
    s += json_quote(verdict_text(u.boots, u.reason));
    s += '}';
    return s;
}
