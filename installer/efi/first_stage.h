// quintaro-efi --shim: Debian's signed first stage (shim-signed) and its
// helpers (shim-helpers-amd64-signed) set up to start the EFI loader as
// their second stage, never under the first stage's built-in default
// second-stage name: the first stage gets the loader's path from its boot
// entry's load options (--register) or, from the removable-media path,
// through its fallback program and a BOOTX64.CSV beside it.
#pragma once

#include <string>
#include <vector>

// Where Debian's packages put the signed binaries.
inline constexpr const char first_stage_default_dir[] = "/usr/lib/shim";
// The first stage's, its key manager's and its fallback's names on the ESP.
inline constexpr const char first_stage_name[] = "shimx64.efi";
inline constexpr const char key_manager_name[] = "mmx64.efi";
inline constexpr const char fallback_name[] = "fbx64.efi";
inline constexpr const char first_stage_csv_name[] = "BOOTX64.CSV";

struct first_stage_files {
    std::vector<unsigned char> first_stage, key_manager, fallback;
};

// Reads the three programs from dir: NAME.signed (as Debian's packages
// name them) or NAME. 0, or 1 after a message.
int read_first_stage(const std::string &dir, first_stage_files *files);

// The fallback program's BOOTX64.CSV for a first stage in the same
// directory that is to start loader_path (below the ESP's root, "/EFI/..."):
// UTF-16LE with a byte-order mark, one line "shimx64.efi,LABEL,\PATH ,TEXT".
std::vector<unsigned char> first_stage_csv(const std::string &label,
                                           const std::string &loader_path);

// The load options of a boot entry that starts the first stage: the
// loader's path in the firmware's form ("\EFI\tarvoken\tarvokenx64.efi").
std::string first_stage_load_options(const std::string &loader_path);
