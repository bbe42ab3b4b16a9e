// Boots a disk image in a virtual PC (QEMU with SeaBIOS, software
// emulation) with the first serial port on a file, and collects what the
// boot-time code prints there.
#pragma once

#include <string>

struct boot_run {
    bool finished = false;   // the closing line appeared, or the BIOS gave up
    bool bios_gave_up = false; // the BIOS found nothing (more) to boot
    std::string serial;      // everything written to the serial port
    std::string bios_log;    // the BIOS's own debug output
    std::string error;       // why the run did not finish
};

// The boot sector and the loader both end every path with this line and
// then wait for a key.
extern const char *const boot_closing_line;

// Boots image (raw) as the first hard disk, or as floppy A: when floppy is
// set, until the closing line appears, the BIOS reports that nothing is
// left to boot, QEMU ends or timeout_seconds pass.
// QEMU is then stopped; nothing else is touched.
boot_run boot_image(const std::string &image, bool floppy = false, int timeout_seconds = 60);
