// quintaro-status on which installation the firmware starts.
#pragma once

#include <string>

#include "installer/discovery/started.h"

// "firmware starts: ..." for the installation in directory.
void print_started_text(const std::string &directory, std::string *out);
// The JSON member "firmware_starts"'s value.
std::string started_json(const std::string &directory);
// --firmware-starts [DIR...]: the directory on standard output and 0; 1
// without a word when it cannot be told; 2 with a message when the
// partition the firmware started from is not mounted. Under a BIOS, the
// first of the candidate directories whose disk's boot record starts its
// file system.
int print_firmware_starts(char **candidates, int count);
