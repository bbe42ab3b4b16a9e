// The report as text: one fact a line, "key: value", and the verdict last.
#include "installer/status/status.h"

#include <cstdio>

extern "C" {
#include "images/readers/fs.h"
}

#include "installer/discovery/fs_kind.h"
#include "installer/efi/efi.h"
#include "installer/patch/patch.h"
#include "installer/status/bli_report.h"
#include "installer/status/started_status.h"
#include "installer/status/uefi_judge.h"

// Control bytes shown as \xNN, so that every fact stays on its line.
std::string shown(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        // The loop variable is unsigned, so bytes from 0x80 up compare as large numbers, not
        // negative ones, and UTF-8 text in names and titles passes through unchanged.
        if (c < 0x20 || c == 0x7f) {
            // A backslash, an x, two hex digits and the terminating NUL fill the five bytes: a
            // newline comes out as the four characters \x0a.
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// Nothing is escaped here, so a value that holds file names or bytes from the disk has to go
// through shown() first; a newline in it would split the fact over two lines.
void line(std::string *out, const std::string &key, const std::string &value)
{
    *out += key + ": " + value + "\n";
}

std::string num(uint64_t v) { return std::to_string(v); }

void report_location(const status_facts &f, std::string *out)
{
    line(out, "directory", shown(f.directory));
    if (!f.found_from.empty())
        line(out, "found from", shown(f.found_from) + " (the installation the boot sector names)");
    line(out, "file system", fs_kind_name(f.kind));
    line(out, "device", shown(f.device));
    // The second slot's place is not fixed, so it is read from the map, which must be filled when
    // interrupted_install is set. Index LOADER_FILE_SECTORS - 3 is the third sector from the end:
    // the range leaves out the last two, and the ADV is named on its own.
    if (f.kind == FS_BTRFS && f.interrupted_install)
        line(out, "loader",
             "the btrfs area's second slot: device sectors " + num(f.map[0]) + "-" +
                 num(f.map[LOADER_FILE_SECTORS - 3]) + ", the ADV in sectors 126 and 127");
    else if (f.kind == FS_BTRFS)
        line(out, "loader", "the btrfs area: device sectors 1-72, the ADV in sectors 126 and 127");
    else if (f.has_loader_file)
        line(out, "loader", shown(f.loader_file) + ", " + num(f.loader_file_size) + " bytes");
    else
        line(out, "loader", "none (no mevrodi.sys or quintaro.sys in " + shown(f.directory) + ")");
}

void report_boot_sector(const status_facts &f, std::string *out)
{
    const boot_sector_facts &b = f.boot;
    line(out, "boot sector", b.is_kit ? "the kit's" : "not the kit's");
    // Not a literal + a temporary: a false -Wrestrict of g++ 12 at -O3.
    std::string oem = "\"";
    oem += shown(b.oem_name);
    oem += '"';
    // The kit's own name is tested first, so the NTFS remark goes with a foreign name, which is no
    // sign of a failed install there.
    if (b.oem_kit)
        oem += " (the kit's)";
    else if (f.kind == FS_NTFS)
        oem += " (the file system's, kept on NTFS)";
    line(out, "OEM name", oem);
    line(out, "boot code", b.code_kit ? "the kit's" : "not the kit's");
    line(out, "boot signature", b.signature ? "55 AA" : "missing");
    std::string pointer = num(b.loader_pointer);
    // Without a sector map f.map[0] may not exist, so the pointer is then printed bare, with no
    // judgement on it.
    if (f.map_ok)
        pointer += b.loader_pointer == f.map[0]
                       ? " (the loader's first sector)"
                       : " (not the loader's first sector, which is " + num(f.map[0]) + ")";
    line(out, "loader pointer", pointer);
    // The boot sector divides by both where the BIOS has no extended reads.
    line(out, "geometry",
         num(b.heads) + " heads, " + num(b.sectors_per_track) + " sectors per track" +
             (b.heads && b.sectors_per_track ? ""
                                             : " (only extended BIOS reads can start the loader)"));
    // judge_loader turns this same mismatch into the verdict once the boot sector is the kit's;
    // both numbers are printed here so that the reader can see how far apart they are.
    line(out, "partition start",
         num(b.partition_start) +
             (b.partition_start == b.device_start
                  ? " (the device's)"
                  : " (the device starts at sector " + num(b.device_start) + ")"));
    char raid[64];
    const unsigned char *r = b.raid_bytes;
    // Both bytes have to match one of the two known pairs. Other values are printed as they are:
    // 90 90 gives "unknown (90 90)".
    if (r[0] == 0xCD && r[1] == 0x16)
        snprintf(raid, sizeof raid, "off (CD 16)");
    else if (r[0] == 0xCD && r[1] == 0x18)
        snprintf(raid, sizeof raid, "on (CD 18)");
    else
        snprintf(raid, sizeof raid, "unknown (%02X %02X)", r[0], r[1]);
    line(out, "RAID", raid);
}

void report_loader(const status_facts &f, std::string *out)
{
    const device_loader_facts &l = f.loader;
    std::string sig = l.area_signature ? "signature ok" : "signature missing";
    // There is no default case: a state added to loader_state without a case here would drop the
    // line from the report without a word.
    switch (l.state) {
    case LOADER_OK: line(out, "loader on the device", sig + ", checksum ok"); break;
    case LOADER_BAD_CHECKSUM: line(out, "loader on the device", sig + ", checksum error"); break;
    case LOADER_BAD_EXTENTS: line(out, "loader on the device", sig + ", bad extents"); break;
    case LOADER_NO_LOADER:
        // The sector shown is the first one followed from the boot sector, so l.sectors must hold
        // at least that one in this state.
        line(out, "loader on the device",
             "no loader at sector " + num(l.sectors[0]) + " (no boot signature)");
        break;
    case LOADER_BEYOND_END:
        line(out, "loader on the device",
             "sector " + num(l.failed_sector) + " lies beyond the device's end");
        break;
    }

    const char *what =
        f.kind == FS_BTRFS ? "the btrfs loader area" : "the loader file's sector map";
    // The order of these tests matters. f.map can be indexed once map_ok is known, and
    // first_difference is then an index into both l.sectors and f.map, or negative when the
    // compared sectors agree.
    if (!f.map_ok) {
        line(out, "loader sectors",
             "not compared (" +
                 (f.has_loader_file ? "no sector map: " + f.map_error : "no loader file") + ")");
    } else if (f.first_difference >= 0) {
        // With first_difference 3, patched sector 5000 and mapped sector 8192, the line ends "from
        // loader sector 3 on (patched 5000, now 8192)". Loader sectors count from 0, and 0 means
        // that the boot sector's own pointer is off, which judge_loader words differently.
        size_t i = static_cast<size_t>(f.first_difference);
        line(out, "loader sectors",
             std::string("differ from ") + what + " from loader sector " + num(i) +
                 " on (patched " + num(l.sectors[i]) + ", now " + num(f.map[i]) + ")");
    } else if (l.extents_complete) {
        // Full agreement can be claimed here because the patched table was read to its end; the
        // branch below vouches just for the sectors that were reached.
        line(out, "loader sectors",
             std::string("as ") + what + " (" + num(f.map.size()) + " sectors)");
    } else {
        line(out, "loader sectors",
             "the first " + num(l.sectors.size()) + " as " + what + ", the rest not read");
    }
    // The directory and subvolume count as known just when the extents are complete, so a damaged
    // patch area prints neither line.
    if (l.extents_complete) {
        std::string dir = shown(l.directory);
        // same_directory ignores case on FAT, so /BOOT/LOADER against /boot/loader adds no remark
        // there, while on the other file systems it does.
        if (!same_directory(f, l.directory))
            dir += " (this directory is " + shown(f.expected_directory) + ")";
        line(out, "loader directory", dir);
        line(out, "loader subvolume", l.subvolume.empty() ? "none" : shown(l.subvolume));
    }
}

void report_adv(const adv_facts &a, std::string *out)
{
    // One valid copy is enough to reach the last branch, which then shows which of the two is
    // damaged. The boot-once and menu-save lines follow in all three cases and say "none" when
    // nothing was found.
    if (!a.read)
        line(out, "ADV", "not read (" + a.not_read + ")");
    else if (!a.copy_valid[0] && !a.copy_valid[1])
        line(out, "ADV", "no valid copy (the loader starts with an empty ADV)");
    else
        line(out, "ADV",
             std::string("copy 1 ") + (a.copy_valid[0] ? "valid" : "damaged") + ", copy 2 " +
                 (a.copy_valid[1] ? "valid" : "damaged"));
    line(out, "boot-once", a.has_once ? shown(a.once) : "none");
    line(out, "menu-save", a.has_menu_save ? shown(a.menu_save) : "none");
    report_boot_counting(a, efivars_dir, out);
}

std::string conf_text(const entries_facts &e)
{
    std::string d;
    // default_saved outranks a pattern: when both are set, the pattern is not mentioned.
    if (e.default_saved)
        d = "default @saved";
    else if (!e.default_pattern.empty())
        d = "default " + shown(e.default_pattern);
    else
        d = "no default line (the menu-save label decides)";
    // The cast to unsigned is reached for positive values alone; a negative timeout would turn
    // into a huge number of seconds.
    std::string t = e.timeout < 0    ? "waits for a key"
                    : e.timeout == 0 ? "timeout 0 (no menu)"
                                     : "timeout " + num(static_cast<uint64_t>(e.timeout)) + " s";
    // With no loader.conf the defaults read as its consequence: "none, so no default line (the
    // menu-save label decides), waits for a key".
    return (e.conf_read ? "" : "none, so ") + d + ", " + t;
}

// Which files of an entry the loader finds only below /boot, their paths
// being written relative to /boot rather than from the file system's root.
void report_below_boot(size_t i, const entry_facts &x, std::string *out)
{
    if (x.below_boot.empty())
        return;
    std::string paths;
    for (const std::string &p : x.below_boot)
        paths += (paths.empty() ? "" : ", ") + shown(p);
    line(out, "entry " + num(i + 1) + " paths",
         "below /boot (" + paths + "), not from the file system's root");
}

void report_entries(const status_facts &f, std::string *out)
{
    const entries_facts &e = f.entries;
    // An unreadable file system ends the section here, so no entry, boot-once or remark lines
    // follow it.
    if (!e.readable) {
        line(out, "entries", std::string("not readable (") + fs_error_text(e.mount_code) + ")");
        return;
    }
    if (e.shown.empty()) {
        line(out, "entries", "none in /loader/entries or /boot/loader/entries");
    } else {
        // An empty directory although entries are shown means that no entries directory supplied
        // them, and the unified kernel images' directory is named instead.
        line(out, "entries",
             shown(e.directory.empty() ? "/EFI/Linux (unified kernel images)" : e.directory) +
                 " on " + e.reader_kind + ", " + num(e.shown.size()) + " shown");
        line(out, "loader.conf", conf_text(e));
    }
    for (size_t i = 0; i < e.shown.size(); ++i) {
        const entry_facts &x = e.shown[i];
        // Entries are numbered from 1 in the report, while default_pos and once_pos count from 0:
        // position 0 is "entry 1".
        line(out, "entry " + num(i + 1),
             shown(x.id) + " \"" + shown(x.title) + "\"" + entry_state_text(e, i));
        report_below_boot(i, x, out);
    }
    // A command is stored but its name matched no shown entry. With no entries at all the line is
    // left out, since "none" was already reported above.
    if (!e.shown.empty() && f.adv.has_once && e.once_pos < 0)
        line(out, "boot-once entry",
             "none named " + shown(e.once_id) + " (the loader shows the menu)");
    // This is reached with an empty list too, so that entries which were hidden still get their
    // line when nothing is shown.
    report_entry_remarks(e, "", out);
}

} // namespace

// The caller must keep i below e.shown.size(). A position of -1 matches no entry, so an entry that
// is neither default nor boot-once and has no problems gets an empty string.
std::string entry_state_text(const entries_facts &e, size_t i)
{
    const entry_facts &x = e.shown[i];
    bool is_default = static_cast<int>(i) == e.default_pos;
    bool is_once = static_cast<int>(i) == e.once_pos;
    std::string text;
    if (is_default || is_once)
        text += std::string(" (") + (is_default ? "default" : "") +
                (is_default && is_once ? ", " : "") + (is_once ? "boot-once" : "") + ")";
    // The first problem follows a colon and the later ones a semicolon, so an entry lacking two
    // files still takes one line.
    for (size_t p = 0; p < x.problems.size(); ++p)
        text += (p ? "; " : ": ") + x.problems[p].what + " " + shown(x.problems[p].path) + ": " +
                fs_error_text(x.problems[p].code);
    return text;
}

void report_entry_remarks(const entries_facts &e, const std::string &prefix, std::string *out)
{
    for (const std::string &h : e.hidden)
        line(out, prefix + "not shown", shown(h));
    for (const std::string &n : e.notes)
        line(out, prefix + "note", shown(n));
    for (const std::string &w : e.warnings)
        line(out, prefix + "warning", shown(w));
}

const char *fs_kind_name(int kind)
{
    switch (kind) {
    case FS_EXT: return "ext2/3/4";
    case FS_BTRFS: return "btrfs";
    case FS_FAT: return "fat";
    case FS_NTFS: return "ntfs";
    default: return "none";
    }
}

namespace {

// The state an install that was cut off after its boot-sector write leaves.
void report_interrupted(const status_facts &f, std::string *out)
{
    // The same flag gets another wording on btrfs, where it goes with the loader lying in the
    // area's second slot, as report_location prints it.
    if (f.interrupted_install)
        line(out, "installation",
             f.kind == FS_BTRFS ? interrupted_btrfs_update_text : interrupted_install_text);
}

} // namespace

// The facts are const here, so judge() has to have set the reason and the boots flag beforehand.
// Text is appended to *out, and the verdict has to stay the last call.
void print_text(const status_facts &f, std::string *out)
{
    report_location(f, out);
    report_interrupted(f, out);
    report_boot_sector(f, out);
    report_loader(f, out);
    report_adv(f.adv, out);
    report_entries(f, out);
    print_efi_text(f.efi, out);
    // The graphics text concerns the menu's entries under an EFI loader, so it is left out when
    // either is absent.
    if (f.efi.present && !f.entries.shown.empty())
        *out += graphics_text(f.entries.graphics);
    print_started_text(f.directory, out);
    print_secure_boot_text(f.secure_boot, out);
    print_verdict_text(f, out);
}
