// Boots a disk image in a virtual PC (QEMU with SeaBIOS, software
// emulation) with the first serial port on a socket, collects what the
// boot-time code and the booted system print there, and can type at it.
#pragma once

#include <string>
#include <vector>

struct boot_run {
    bool finished = false; // the closing text appeared, the BIOS gave up or the machine powered off
    bool bios_gave_up = false; // the BIOS found nothing (more) to boot
    bool powered_off = false;  // QEMU ended on its own (a booted system powered off)
    std::string serial;        // everything written to the serial port
    std::string bios_log;      // the BIOS's own debug output
    std::string error;         // why the run did not finish
};

// The boot sector and the loader end every path that boots nothing with
// this line and then wait for a key.
extern const char *const boot_closing_line;

// Typing at the serial port: once `wait` has appeared in the output (after
// the place where the previous step's text was found), `send` is written.
struct boot_step {
    std::string wait;
    std::string send;
};

struct boot_options {
    bool floppy = false; // boot the image as floppy A:
    int memory_mib = 16;
    int timeout_seconds = 60;
    std::string closing =
        boot_closing_line; // stop once this appears after the last step ("" never)
    std::vector<boot_step> steps;
    std::string extra_disk; // a second hard disk
    bool uefi = false;      // OVMF (Debian's ovmf) in place of SeaBIOS, with fresh variables
    // With uefi: OVMF's Secure Boot build (q35 with SMM) with a fresh copy of
    // this variable store, e.g. OVMF_VARS_4M.snakeoil.fd ("" the plain build).
    std::string secure_vars;
    // The variable store kept in this file from boot to boot (made from the
    // template when it does not exist yet), in place of a fresh copy.
    std::string kept_vars;
};

// The OVMF firmware files a UEFI boot uses.
extern const char *const ovmf_code;
extern const char *const ovmf_vars;
// Its Secure Boot build.
extern const char *const ovmf_secure_code;

// Boots image (raw) until the closing text appears after the last step,
// the BIOS reports that nothing is left to boot, the machine powers off,
// or the time runs out. QEMU is then stopped; nothing else is touched.
boot_run boot_image(const std::string &image, const boot_options &options);
boot_run boot_image(const std::string &image, bool floppy = false, int timeout_seconds = 60);
