// Command line of quintaro: the option record and the program name.
#pragma once

#include <cstdint>

struct install_options_record {
    uint32_t sectors;          // forced sectors per track, 0 when not forced
    uint32_t heads;            // forced heads, 0 when not forced
    int raid_mode;
    int stupid;
    int reset_adv;
    const char *once_command;  // nullptr: leave alone, "": delete
    int install_mode;          // -1 none, 0 install, 1 update
    const char *directory;
    const char *device;
    uint32_t offset;
    const char *menu_save;     // nullptr: leave alone, "": delete
    int force;
    int mbr;
    int active;
};

extern install_options_record install_options;
extern const char *program_name;

// Fills program_name and install_options; ends the process itself for
// --help, --version and every command-line error.
void parse_command_line(int argc, char **argv);

// Usage text to standard error, then exit(status).
[[noreturn]] void print_usage(int status);

// The body of main: parse, choose a driver, return its result.
int quintaro_main(int argc, char **argv);
