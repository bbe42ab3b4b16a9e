// An independent reader of an installation: reads the loader (file or btrfs
// area) and the device's first sectors, and proves that the boot sector,
// the extent table and the ADV pointers lead to exactly the loader's bytes.
// Shares no code with the installer; used by the host tests and, linked
// statically, inside the guest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum check_kind { CHECK_EXT, CHECK_BTRFS, CHECK_FAT, CHECK_NTFS };

struct install_expect {
    check_kind kind = CHECK_EXT;
    std::string device;                         // block device (or image) holding the file system
    std::string loader_file;                    // path of mevrodi.sys; unused on btrfs
    std::string subdir;                         // expected directory field
    std::string subvolume;                      // expected subvolume field
    std::vector<unsigned char> boot_template;   // unpatched boot sector, 512 bytes
    std::vector<unsigned char> loader_original; // unpatched loader image, 36864 bytes
    std::vector<unsigned char> before;          // first 64 KiB of the device before the install
    bool check_geometry = false;                // ext/btrfs: the parameter fields written
    unsigned heads = 0, sectors = 0;
    uint64_t hidden = 0;
    bool raid = false;
    bool stupid = false;
    bool check_protection = false; // mode 0444 (+ immutable on ext, attributes 7 on FAT)
    // ADV records: "unset" leaves a record unchecked, "absent" expects none.
    bool check_once = false, check_menu = false;
    bool once_present = false, menu_present = false;
    std::string once, menu;
};

struct install_report {
    std::vector<std::string> errors;
    std::vector<std::string> lines; // what was found, for logs and the demo
};

install_report check_installation(const install_expect &expect);

// Parses the ADV records of a 1024-byte block; false when neither copy is
// valid. Tags 1 and 2 go to once/menu (present flags set when found).
bool parse_adv(const unsigned char *block, bool *once_present, std::string *once,
               bool *menu_present, std::string *menu);
