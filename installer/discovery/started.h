// Which TARVOKEN installation the firmware started. Under UEFI the EFI
// loader leaves two Boot Loader Interface variables: LoaderDevicePartUUID
// (the GPT partition GUID it was started from) and LoaderImageIdentifier
// (its image's path there); the partition's mount point and the image's
// directory are the installation's directory in this system. Under a BIOS
// nothing is left behind, and a system the kit's EFI loader did not start
// has no such variables: then it is not known.
#pragma once

#include <string>

struct started_installation {
    enum { UNKNOWN, FOUND, NOT_MOUNTED } state = UNKNOWN;
    std::string why;       // UNKNOWN: why not known
    bool bios = false;     // UNKNOWN: started by a BIOS
    std::string part_uuid; // FOUND, NOT_MOUNTED: as the loader wrote it
    std::string image;     // FOUND, NOT_MOUNTED: "/EFI/BOOT/BOOTX64.EFI"
    std::string directory; // FOUND: the image's directory in this system
};

// The Boot Loader Interface's vendor GUID, as efivarfs names it.
inline constexpr const char loader_interface_guid[] = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

// firmware_dir ("/sys/firmware/efi") and variables_dir (its efivars) are
// other directories in tests.
started_installation find_started_installation(const char *firmware_dir, const char *variables_dir);

// What the master boot record of the disk holding directory's file system
// starts under a BIOS, assuming one that starts the partition marked active
// (on GPT: the first one with the legacy BIOS bootable attribute), as the
// kit's do. A file system on the whole disk is started itself.
struct boot_record_start {
    enum { UNKNOWN, THIS, OTHER, NONE } state = UNKNOWN;
    unsigned partition = 0; // OTHER: the partition it starts
    std::string disk;       // "/dev/sda", when partitioned
};
boot_record_start find_boot_record_start(const std::string &directory);

// Whether a and b name the same directory (device and inode).
bool same_directory_path(const std::string &a, const std::string &b);

// The line quintaro-status prints about it for the installation in
// directory ("firmware starts: ..." without the key).
std::string started_text(const started_installation &s, const std::string &directory);
