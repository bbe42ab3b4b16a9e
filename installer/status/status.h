// quintaro-status: what an installation holds and whether the disk will
// start the loader and find its default entry. Everything here only reads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "installer/status/efi_status.h"
#include "installer/status/graphics_status.h"
#include "installer/status/secure_boot_status.h"

// Exit statuses.
enum {
    STATUS_BOOTS = 0,
    STATUS_WILL_NOT_BOOT = 1,
    STATUS_ERROR = 2, // a usage error, or the installation cannot be read
};

// What became of reading the loader from the device the way the boot
// sector and the loader's first sector do.
enum loader_state {
    LOADER_OK,           // every sector read, the checksum holds
    LOADER_BEYOND_END,   // a sector it names lies beyond the device's end
    LOADER_NO_LOADER,    // the first sector lacks the boot signature ("No loader")
    LOADER_BAD_EXTENTS,  // the extent table does not name the image's sectors ("Bad extents")
    LOADER_BAD_CHECKSUM, // the image's words do not add up ("Checksum error")
};

struct uefi_facts; // installer/status/uefi_judge.h

struct boot_sector_facts {
    std::string oem_name;        // bytes 3-10
    bool oem_kit = false;        // "TARVOKEN"
    bool code_kit = false;       // jump and boot code are this kit's
    bool signature = false;      // 55 AA at 510
    uint64_t loader_pointer = 0; // the loader's first sector, as patched
    unsigned heads = 0;
    unsigned sectors_per_track = 0;
    uint32_t partition_start = 0; // hidden sectors
    uint64_t device_start = 0;    // the device's own partition start
    unsigned char raid_bytes[2] = {0, 0};
    bool is_kit = false; // everything above that makes it the kit's
};

struct device_loader_facts {
    loader_state state = LOADER_NO_LOADER;
    uint64_t failed_sector = 0;  // LOADER_BEYOND_END
    bool area_signature = false; // the patch area's signature word
    bool checksum = false;
    bool extents_complete = false; // the extent table names exactly the image's sectors
    // Device sectors of the loader as patched: the first sector, the ones
    // the extent table names and, when complete, the two ADV sectors.
    std::vector<uint64_t> sectors;
    std::string directory;
    std::string subvolume;
};

struct adv_facts {
    bool read = false;
    std::string not_read; // why not
    bool copy_valid[2] = {false, false};
    bool has_once = false, has_menu_save = false;
    std::string once, menu_save;
    std::string boot_counts; // the boot-count record ("*N NAME" lines), or empty
};

struct file_problem {
    std::string what; // "kernel" or "initrd"
    std::string path; // as the loader opens it
    int code = 0;     // reader result (FS_E_*)
};

struct entry_facts {
    std::string id, title;
    std::vector<file_problem> problems;
    // Files found by the /boot fallback (paths written relative to /boot),
    // as written in the entry.
    std::vector<std::string> below_boot;
    std::string kernel; // the kernel (or EFI program) as the loader opens it, when found
};

struct entries_facts {
    bool readable = false;
    int mount_code = 0;                // fs_mount's result when not readable
    std::string reader_kind;           // "ext4", "fat16", ...
    std::string directory;             // the entries directory the loader uses, or empty
    std::vector<entry_facts> shown;    // in menu order
    std::vector<std::string> hidden;   // "PATH (why)"
    std::vector<std::string> notes;    // what the loader would say while scanning
    std::vector<std::string> warnings; // what the administrator should put right
    bool conf_read = false;
    std::string default_pattern; // empty: no default line
    bool default_saved = false;
    int timeout = 5;
    bool editor_off = false;      // editor no
    bool editor_password = false; // an editor-password line
    int default_pos = -1;         // positions in shown
    int once_pos = -1;
    std::string once_id;     // the boot-once command's entry id, when set
    graphics_facts graphics; // the EFI loader's graphical menu
};

struct status_facts {
    std::string directory;
    int kind = 0; // fs_kind
    std::string device;
    // The loader file (not on btrfs).
    bool has_loader_file = false;
    std::string loader_file;
    uint64_t loader_file_size = 0;
    // The loader's sectors as the file lies now (FIEMAP, as the installer
    // maps it), or the fixed btrfs area.
    bool map_ok = false;
    std::string map_error;
    std::vector<uint64_t> map;
    std::string expected_directory; // the directory below its file system's root
    boot_sector_facts boot;
    device_loader_facts loader;
    int first_difference = -1; // first sector where loader.sectors and map part
    adv_facts adv;
    entries_facts entries;
    // An install cut off after its boot-sector write: the boot sector names
    // the temporary loader file, whose facts are the loader file's above
    // (on btrfs: the second slot, which map then names).
    bool interrupted_install = false;
    bool boots = false;
    std::string reason; // when it will not boot
    // The directory given, when the installation judged is the one the
    // boot sector names below it (gather_named_installation).
    std::string found_from;
    efi_status_facts efi; // the EFI loader beside it (no part of the verdict)
    // The UEFI boot (judge_uefi), when it is judged; boots and reason above
    // are the BIOS boot's.
    std::shared_ptr<uefi_facts> uefi;
    secure_boot_facts secure_boot; // Secure Boot (no part of either verdict)
};

// Gathers everything about the installation in directory (quintaro's
// device search; install_options.device as --device). STATUS_BOOTS once the
// facts are in (the verdict is judge's), STATUS_ERROR after a message.
int gather_status(const char *directory, status_facts *facts);

// gather_status on directory; when that holds no installation of its own
// and the boot sector on its file system names one below it, that one
// instead, with found_from set to directory.
int gather_named_installation(const char *directory, status_facts *facts);

// The entries directory, as a path of this system, that the loader of the
// installation reads: where the scan found entries, or where the first
// entry belongs (loader/entries at the file system's root when it exists,
// else boot/loader/entries when boot is a directory there, else
// loader/entries).
std::string entries_directory(const status_facts &facts);

// Where the file system holding facts.directory is mounted ("" for "/"),
// from the directory's resolved path and its path below the file system's
// root.
std::string mount_point(const status_facts &facts);

// Positioned device reads: 0, 1 when the range passes the device's end, -1
// on a read error (errno set).
int read_device(int device_fd, uint64_t sector, uint32_t count, void *buffer);

// The loader image as the boot reads it from the device (or an image file):
// the first sector at the boot sector's pointer, the rest through the
// extent table. 0, or -1 on a read error (errno set).
int read_device_loader(int device_fd, uint64_t pointer, device_loader_facts *out);

// Reads the boot entries as the loader does, from the device through the
// loader's own readers. subvolume as patched into the loader.
void scan_entries(int device_fd, const std::string &subvolume, const adv_facts &adv,
                  entries_facts *out);

// Entry files this system shows as entries that the disk holds otherwise
// or not at all (written, not yet written out): named as not yet on the
// disk among the entries not shown.
void note_unwritten_entries(status_facts *facts);

// What the report says of an install cut off after its boot-sector write.
constexpr const char *interrupted_install_text =
    "install interrupted; the disk boots the new loader; the next quintaro run finishes it";

// What it says of a btrfs update cut off while the image at sector 1 was
// rewritten.
constexpr const char *interrupted_btrfs_update_text =
    "update interrupted; the disk boots the new loader from its second slot; the next quintaro "
    "run puts it back at sector 1";

// Sets boots and reason.
void judge(status_facts *facts);
// "ok", "bad extents", ... for the report.
const char *loader_state_name(loader_state state);
// "ext2/3/4", "btrfs", "fat", "ntfs".
const char *fs_kind_name(int kind);
// Whether the directory patched into the loader is this one (below its file
// system's root; FAT names compare without case).
bool same_directory(const status_facts &facts, const std::string &patched);
// Why the boot-once entry, or else the default entry, does not start (a
// file it names is missing or cannot be opened); "" when neither has a
// problem.
std::string chosen_entry_problem(const entries_facts &entries);

// A text for a report line: control bytes shown as \xNN.
std::string shown(const std::string &text);
// What an entry's report line says after its id and title: " (default,
// boot-once)" as it is either, then the problems with its files.
std::string entry_state_text(const entries_facts &entries, size_t index);
// The report lines for the entries not shown, the notes and the warnings,
// their keys after prefix ("" or "UEFI ").
void report_entry_remarks(const entries_facts &entries, const std::string &prefix,
                          std::string *out);

// The report: key-value lines ending with the verdict, or one JSON object.
void print_text(const status_facts &facts, std::string *out);
void print_json(const status_facts &facts, std::string *out);

// Command line and the whole run; returns the exit status.
int status_main(int argc, char **argv);
