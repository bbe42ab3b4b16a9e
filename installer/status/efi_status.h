// quintaro-status on the EFI loader: the loader file in the directory (its
// version from the marker) and, on a system started by UEFI firmware, the
// firmware boot entries that start it.
#pragma once

#include <string>
#include <vector>

#include "installer/efi/efi.h"

struct efi_entry_facts {
    std::string name; // "Boot0003"
    std::string description;
    bool active = false;
    int order_position = -1; // in BootOrder, -1 when not listed
};

struct efi_status_facts {
    std::string file; // directory/tarvokenx64.efi
    bool present = false;
    std::string not_read; // why the file could not be read, when present
    int image_kind = EFI_IMAGE_NOT_PE;
    std::string version;
    std::string path_on_esp; // "/EFI/tarvoken/tarvokenx64.efi"
    bool uefi = false;       // started by UEFI firmware
    bool entries_known = false;
    std::string unknown_why;              // when not known
    std::vector<efi_entry_facts> entries; // the ones that start the file
};

// Fills facts for directory. firmware_dir and variables_dir are
// efi_firmware_dir and efivars_dir, other directories in tests.
void gather_efi_status(const char *directory, const char *firmware_dir, const char *variables_dir,
                       efi_status_facts *facts);

// The report's lines ("EFI loader: ...", "firmware boot entry: ..."), and
// its JSON member's value.
void print_efi_text(const efi_status_facts &facts, std::string *out);
std::string efi_json(const efi_status_facts &facts);
