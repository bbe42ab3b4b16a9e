// quintaro-status on what the system asked of the loader through the boot
// loader interface's EFI variables, and on the ADV's boot counting.
#pragma once

#include <string>

#include "installer/status/status.h"

// The lines "boot count: ..." (one per entry file the loader counted) and,
// where the variables dir (efivarfs) holds them, "LoaderEntryOneShot: ...",
// "LoaderEntryDefault: ...", "LoaderConfigTimeout: ..." and
// "LoaderConfigTimeoutOneShot: ...". Nothing when none of them is there.
void report_boot_counting(const adv_facts &a, const char *variables_dir, std::string *out);

// A boot loader interface string variable of the variables dir as UTF-8
// (characters beyond ASCII as '?'); false when it is not there.
bool read_loader_variable(const char *variables_dir, const char *name, std::string *value);

// The same for --json: the ADV's "boot_counts" member (a list of {"file",
// "tries_taken", "started_last"}) and "loader_variables" (each of the four
// variables' value, or null).
std::string boot_counts_json(const adv_facts &a);
std::string loader_variables_json(const char *variables_dir);
