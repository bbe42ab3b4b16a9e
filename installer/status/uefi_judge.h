// quintaro-status on the UEFI boot: what the EFI loader in the directory
// would read, searched as it searches (its own partition, the extended boot
// loader partitions of the disk, then the others), and whether it finds
// its default entry. Everything here only reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "installer/status/status.h"

// A partition of the disk in the EFI loader's search order.
struct uefi_volume_facts {
    std::string device; // "/dev/sda2"
    uint32_t number = 0;
    int kind = 0;             // UEFI_PART_*
    bool readable = false;    // a reader recognised it
    std::string reader_kind;  // "ext4", ...
    std::string entries_root; // "" or "/boot" where it had entries
    int entries = 0;          // entries shown from it
};
enum { UEFI_PART_START = 0, UEFI_PART_XBOOTLDR = 1, UEFI_PART_OTHER = 2 };

struct uefi_facts {
    bool machine_uses = false; // the machine starts by UEFI (or --firmware uefi)
    std::string not_searched;  // why the disk's partitions were not searched
    std::vector<uefi_volume_facts> volumes;
    // Merged over the volumes, in menu order; entries.directory names the
    // first volume's entries directory.
    entries_facts entries;
    std::vector<int> entry_volume; // the volume (index) of each shown entry
    bool adv_used = false;
    bool boots = false;
    std::string reason;
};

// The partitions of the disk that holds device (a partition's dev_t) in
// the EFI loader's search order, at most 16, the device's own first. Empty
// when the device is no partition of a disk sysfs knows.
std::vector<uefi_volume_facts> uefi_search_order(dev_t device);

// Reads the entries of each volume as the EFI loader does (volumes as
// uefi_search_order gives them; adv the ADV the loader uses).
void scan_uefi_entries(std::vector<uefi_volume_facts> *volumes, const adv_facts &adv,
                       uefi_facts *out);

// Firmware starts EFI programs only from FAT: off it, no firmware boot
// entry is looked for (the EFI facts say why).
void forget_entries_off_esp(status_facts *facts);

// Sets facts.uefi for the installation (its efi facts gathered): the
// volumes, their entries and the verdict. machine_uses: the machine starts
// by UEFI, so that this verdict is the exit status's.
void judge_uefi(status_facts *facts, bool machine_uses);

// The report's last lines: without a UEFI verdict the BIOS one ("boots",
// "will not boot: ..."); with it the UEFI facts, "BIOS: ..." where the
// boot sector is the kit's, and "UEFI: ..." last.
void print_verdict_text(const status_facts &facts, std::string *out);
// The last line of the text, without its newline.
std::string verdict_line(const status_facts &facts);
// The JSON member "uefi"'s value (null when not judged).
std::string uefi_json(const status_facts &facts);
// Whether the boot the machine uses works: the exit status's verdict.
bool machine_boots(const status_facts &facts);
