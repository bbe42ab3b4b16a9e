// quintaro-efi and the EFI side of quintaro-status: the EFI loader image,
// its atomic install on a FAT file system, the firmware's boot entries
// (EFI_LOAD_OPTION in efivarfs) and their registration through efibootmgr.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The loader's file name in an installation directory, and the path the
// firmware starts from removable media (below the file system's root).
inline constexpr const char efi_loader_name[] = "tarvokenx64.efi";
inline constexpr const char efi_removable_path[] = "EFI/BOOT/BOOTX64.EFI";
// The label of the boot entry --register creates.
inline constexpr const char efi_default_label[] = "TARVOKEN";
// Every loader image carries this text, then its version and a NUL.
inline constexpr const char efi_version_marker[] = "TARVOKEN EFI loader version ";

// ---- The image ----

enum {
    EFI_IMAGE_OK = 0,
    EFI_IMAGE_NOT_PE = 1,      // no MZ header leading to a PE signature
    EFI_IMAGE_NOT_X64_EFI = 2, // PE, but not a PE32+ x86-64 EFI application
    EFI_IMAGE_NO_MARKER = 3,   // an EFI application, but not the kit's loader
};

// What a file holds: kind as above, and the version after the marker.
struct efi_image_facts {
    int kind = EFI_IMAGE_NOT_PE;
    std::string version;
};

// Looks at an image's bytes; never fails.
efi_image_facts inspect_efi_image(const std::vector<unsigned char> &bytes);
// "not an EFI application (no PE header)", ... for kind.
const char *efi_image_problem(int kind);

// Reads a whole regular file of at most max_size bytes. 0, or -1 with
// errno set (EFBIG when it is larger).
int read_whole_file(const char *path, size_t max_size, std::vector<unsigned char> *out);

// The image quintaro-efi installs without --image: tarvokenx64.efi in the
// kit's library directory, found from this program's own file.
std::string default_efi_image_path();

// ---- Installing ----

// Where a directory lies: its canonical path, the mount point of its file
// system and the directory's path below that (always starting with "/").
struct fat_location {
    std::string directory;
    std::string mount_root;
    std::string below_root;
    dev_t device = 0;
};

// Checks that directory is a directory on a FAT file system (statfs) and
// fills where. 0, or 1 after a message.
int locate_fat_directory(const char *directory, fat_location *where);

// Writes bytes as directory/name atomically: a temporary file in the same
// directory, its data synced, renamed over name, the directory synced. An
// earlier file of that name stays whole until the rename replaces it; on
// failure the temporary file is removed. 0, or 1 after a message.
int write_file_atomically(const std::string &directory, const char *name,
                          const std::vector<unsigned char> &bytes);

// Makes the removable-media directory EFI/BOOT below root (each level
// created when missing, checked to stay on the same file system). Its path,
// or none after a message.
std::optional<std::string> make_removable_directory(const fat_location &where);

// The jpeg plug-in the loader decodes its background with, installed beside
// it from the directory of the loader image: read_plugin reads it (bytes
// stay empty, after a line saying the menu will have no picture, when the
// image has none beside it), write_plugin writes it (nothing when empty).
// 0, or 1 after a message.
inline constexpr const char efi_plugin_name[] = "jpeg.mod";
inline constexpr size_t efi_plugin_max_size = size_t(4) << 20;
int read_plugin(const std::string &image, std::vector<unsigned char> *bytes);
int write_plugin(const std::string &directory, const std::vector<unsigned char> &bytes);

// ---- Firmware boot entries ----

// The parts of an EFI_LOAD_OPTION that tell where the entry leads.
struct load_option {
    uint32_t attributes = 0;
    std::string description;    // UTF-8
    bool has_partition = false; // a hard-drive media node
    uint32_t partition_number = 0;
    uint64_t partition_start = 0; // in the disk's logical blocks
    uint64_t partition_size = 0;
    uint8_t signature_type = 0; // 0 none, 1 MBR, 2 GUID
    unsigned char signature[16] = {};
    bool has_file = false;
    std::string file_path; // UTF-8, the file-path nodes joined
};

enum {
    LOAD_OPTION_OK = 0,
    LOAD_OPTION_SHORT = 1,       // shorter than the fixed fields
    LOAD_OPTION_DESCRIPTION = 2, // description not ended by a NUL inside the data
    LOAD_OPTION_PATH_LENGTH = 3, // device path list runs past the data
    LOAD_OPTION_NODE = 4,        // a node shorter than its header or past the list
    LOAD_OPTION_NO_END = 5,      // the list does not end with an end node
    LOAD_OPTION_FILE_NODE = 6,   // a file-path node of odd length or without its NUL
};

// EFI_LOAD_OPTION_ACTIVE: the firmware considers the entry.
inline constexpr uint32_t load_option_active = 0x1;

// Parses a Boot#### variable's data (without efivarfs's attribute word).
int parse_load_option(const unsigned char *data, size_t size, load_option *out);
const char *load_option_problem(int code);

// Whether a file path of a boot entry names the file at path below the file
// system's root ("/EFI/tarvoken/tarvokenx64.efi"): backslashes and slashes
// alike, letters compared without case as FAT does, a leading separator
// optional.
bool same_esp_path(const std::string &entry_path, const std::string &path);

// The partition a file system lies on, as a hard-drive node names it.
struct partition_facts {
    std::string disk;    // "/dev/sda"
    uint32_t number = 0; // 1, 2, ...
    uint64_t start = 0;  // in the disk's logical blocks
    uint64_t size = 0;
};

// Finds the disk and partition number of a partition block device through
// sysfs (block_dir is "/sys/dev/block", dev_dir "/dev"). None when device
// is no partition or sysfs cannot tell.
std::optional<partition_facts> find_partition_under(const char *block_dir, const char *dev_dir,
                                                    dev_t device);

// A path below the file system's root in the firmware's form, '\' for
// each '/' ("/EFI/tarvoken/x.efi" is "\EFI\tarvoken\x.efi").
std::string firmware_path(const std::string &path);

// Whether a parsed entry leads to path on that partition (the partition
// compared when the entry names one and partition is known).
bool load_option_points_at(const load_option &option, const partition_facts *partition,
                           const std::string &path);

// The firmware's variables, as efivarfs shows them.
inline constexpr const char efivars_dir[] = "/sys/firmware/efi/efivars";
inline constexpr const char efi_firmware_dir[] = "/sys/firmware/efi";

struct firmware_entry {
    unsigned number = 0;     // the #### of Boot####
    int order_position = -1; // position in BootOrder, -1 when not listed
    int parse_code = LOAD_OPTION_OK;
    load_option option;
};

struct boot_variables {
    bool readable = false;    // the directory could be listed
    std::string not_readable; // why not
    bool has_order = false;
    std::vector<unsigned> order;
    std::vector<firmware_entry> entries; // every Boot#### variable, by number
};

// Reads BootOrder and every Boot#### variable from an efivarfs directory.
boot_variables read_boot_variables(const char *directory);

// "Boot0003".
std::string boot_entry_name(unsigned number);

// ---- Registering ----

// Whether this system was started by UEFI firmware (/sys/firmware/efi).
bool running_on_uefi();
// Whether efibootmgr is there to be run (PATH, or the usual places).
bool efibootmgr_found();

// The disk and partition number of the file system at where, found from the
// mount table (quintaro's device search, which prints its "is device" line)
// and sysfs; none after a message.
std::optional<partition_facts> find_esp_partition(const fat_location &where);

// Makes a firmware boot entry named label for the file at file_below_root
// (below the root of the file system on partition) through efibootmgr,
// unless an entry already leads there; load_options (when not empty) go
// into the entry as UCS-2 (efibootmgr --unicode). 0, or 1 after a message.
int register_boot_entry(const partition_facts &partition, const std::string &file_below_root,
                        const char *label, const std::string &load_options = "");

// ---- The command ----

// quintaro-efi's whole run; returns its exit status.
int efi_install_main(int argc, char **argv);
