// Whether a boot-once command's options fit the command line of the kernel
// of the entry it names, by the loader's rule: the entry's options, a space
// and the boot-once options, up to the kernel's cmdline_size (and the
// loader's own LINUX_CMDLINE_MAX). When they do not, the loader boots the
// entry without them and says so; the status report says it beforehand.
#pragma once
#include <cstdint>
#include <string>

extern "C" {
#include "images/entries/entries.h"
#include "images/readers/fs.h"
}

// The note for the report, or empty when the options fit, when there are
// none, or when the entry has no kernel the loader could start (the report
// names that problem elsewhere). root is the entries root the loader opens
// the kernel below ("" or "/boot").
std::string once_options_note(fs_volume *v, const std::string &root, const boot_entry &e,
                              uint32_t once_options_len);
