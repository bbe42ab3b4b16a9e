// Command line of quintaro: the option record and the program name.
#pragma once

#include <cstdint>

struct install_options_record {
    uint32_t sectors; // forced sectors per track, 0 when not forced
    uint32_t heads;   // forced heads, 0 when not forced
    int raid_mode;
    int stupid;
    int reset_adv;
    const char *once_command; // nullptr: leave alone, "": delete
    int install_mode;         // -1 none, 0 install, 1 update
    const char *directory;
    const char *device;
    uint32_t offset;
    const char *menu_save; // nullptr: leave alone, "": delete
    int force;
    int mbr;
    int active;
    int not_started; // change the ADV of an installation the firmware does not start
};

extern install_options_record install_options;
extern const char *program_name;

// Printed after program_name by --version.
extern const char quintaro_version_line[];

// Fills program_name and install_options; ends the process itself for
// --help, --version and every command-line error.
void parse_command_line(int argc, char **argv);

// Usage text to standard error, then exit(status).
[[noreturn]] void print_usage(int status);

// What main does with a parsed command line.
enum {
    RUN_USAGE = 0,             // print_usage(64)
    RUN_INSTALL_OR_UPDATE = 1, // install_or_update(directory, install_mode)
    RUN_MODIFY_ADV_ONLY = 2,   // modify_adv_only(directory)
};

// Chooses from install_options (after parse_command_line) what main runs.
int choose_driver();

// The body of main: parse, choose a driver, return its result.
int quintaro_main(int argc, char **argv);
