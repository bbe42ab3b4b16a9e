// Command line of quintaro: option parsing, usage text, driver choice.
#include "installer/cli/cli.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "installer/flow/flow.h"

// Turns the command line into one global option record, then runs the driver that the record calls
// for. parse_command_line must run first, because choose_driver, the drivers' arguments and the
// ADV code read install_options and program_name instead of argv. Bad input ends the process with
// status 64 while parsing, so later steps see range-checked geometry and at most one directory.
// The starting values mean "not given": -1 for install_mode, because 0 already means install, and
// null for the texts, because an empty text asks for deletion.
install_options_record install_options = {
    0,       // sectors
    0,       // heads
    0,       // raid_mode
    0,       // stupid
    0,       // reset_adv
    nullptr, // once_command
    -1,      // install_mode
    nullptr, // directory
    nullptr, // device
    0,       // offset
    nullptr, // menu_save
    0,       // force
    0,       // mbr
    0,       // active
    0,       // not_started
};

// Used as it stands when the argument list is empty; otherwise parse_command_line replaces it with
// argv[0].
const char *program_name = "quintaro";

const char quintaro_version_line[] = KIT_VERSION " (TARVOKEN boot loader kit)";

namespace {

// Codes of the long options that have no short letter.
enum {
    // These codes share one switch with the option letters, so they must stay clear of every
    // character code used there. The value 1 is free because short_options does not begin with
    // "-", which would make the scanner return 1 for plain operands.
    OPT_RESET_ADV = 1,
    OPT_ONCE = 2,
    OPT_DEVICE = 3,
    OPT_NOT_STARTED = 4,
};

// A colon after a letter means that it takes an argument, which the scanner leaves in optarg. A
// letter added here needs a case in parse_command_line too, or it ends in the unknown-option
// branch.
const char short_options[] = "t:fid:UuzsS:H:rvho:OM:ma";

// With a null flag field, getopt_long returns the last field, so a long option and its letter
// reach the same case. Unique prefixes are accepted as well: the usage text's --zip and --raid
// work as short forms of zipdrive and raid-mode, and a second name starting the same way would
// make them ambiguous. The all-zero entry ends the table.
const struct option long_options[] = {
    {"force", no_argument, nullptr, 'f'},
    {"install", no_argument, nullptr, 'i'},
    {"directory", required_argument, nullptr, 'd'},
    {"offset", required_argument, nullptr, 't'},
    {"update", no_argument, nullptr, 'U'},
    {"zipdrive", no_argument, nullptr, 'z'},
    {"sectors", required_argument, nullptr, 'S'},
    {"stupid", no_argument, nullptr, 's'},
    {"heads", required_argument, nullptr, 'H'},
    {"raid-mode", no_argument, nullptr, 'r'},
    {"version", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"once", required_argument, nullptr, OPT_ONCE},
    {"clear-once", no_argument, nullptr, 'O'},
    {"reset-adv", no_argument, nullptr, OPT_RESET_ADV},
    {"menu-save", required_argument, nullptr, 'M'},
    {"mbr", no_argument, nullptr, 'm'},
    {"active", no_argument, nullptr, 'a'},
    {"device", required_argument, nullptr, OPT_DEVICE},
    {"not-started", no_argument, nullptr, OPT_NOT_STARTED},
    {nullptr, 0, nullptr, 0},
};

// strtoul with base detection, stopping quietly at the first character that
// does not fit, cut to the low 32 bits.
uint32_t parse_number(const char *text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); }

// A number that must lie within 1 to max (sectors per track, heads); any
// other value ends the run with status 64.
uint32_t parse_count(const char *text, uint32_t max, const char *what)
{
    // Text without a leading number parses as 0 and is refused below, as is "-1", which becomes
    // 4294967295. Base detection makes "0x20" 32 and "010" 8.
    uint32_t value = parse_number(text);
    if (value < 1 || value > max) {
        fprintf(stderr, "%s: invalid number of %s: %u (must be 1-%u)\n", program_name, what, value,
                max);
        exit(64);
    }
    return value;
}

} // namespace

void print_usage(int status)
{
    fprintf(stderr,
            "Usage: %s [options] directory\n"
            "  --device         Force use of a specific block device (experts only)\n",
            program_name);
    fprintf(stderr,
            "  --install    -i  Install over the current bootsector\n"
            "  --update     -U  Update a previous installation\n"
            "  --zip        -z  Force zipdrive geometry (-H 64 -S 32)\n"
            "  --sectors=#  -S  Force the number of sectors per track\n"
            "  --heads=#    -H  Force number of heads\n"
            "  --stupid     -s  Slow, safe and stupid mode\n"
            "  --raid       -r  Fall back to the next device on boot failure\n"
            "  --once=...   %s  Execute a command once upon boot\n"
            "  --clear-once -O  Clear the boot-once command\n"
            "  --reset-adv      Reset auxilliary data\n",
            "-o");
    fputs("  --menu-save= -M  Set the label to select as default on the next boot\n", stderr);
    fputs("  --not-started    Change the ADV also of an installation the firmware does not start\n",
          stderr);
    exit(status);
}

void parse_command_line(int argc, char **argv)
{
    // An empty argument list (argc 0) has no name and nothing to scan; the
    // scanner would look past the end of the list, so it is not called.
    if (argc < 1 || !argv[0])
        return;
    program_name = argv[0];

    int code;
    // The scanner moves operands behind the options by default, so after the loop optind is the
    // index of the first operand.
    while ((code = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (code) {
        case 'f': install_options.force = 1; break;
        case 'i': install_options.install_mode = 0; break;
        case 'U':
        case 'u': install_options.install_mode = 1; break;
        case 'd': install_options.directory = optarg; break;
        case 't': install_options.offset = parse_number(optarg); break;
        case 'z':
            // Later options win: "-z -S 63" gives 64 heads and 63 sectors, while "-S 63 -z" ends
            // with 32 sectors.
            install_options.heads = 64;
            install_options.sectors = 32;
            break;
        case 'S': install_options.sectors = parse_count(optarg, 63, "sectors"); break;
        case 'H': install_options.heads = parse_count(optarg, 256, "heads"); break;
        case 's': install_options.stupid = 1; break;
        case 'r': install_options.raid_mode = 1; break;
        case 'v': fprintf(stderr, "%s %s\n", program_name, quintaro_version_line); exit(0);
        // No break is needed, since print_usage does not return.
        case 'h': print_usage(0);
        case 'o':
        case OPT_ONCE: install_options.once_command = optarg; break;
        // The empty text is not null, so choose_driver still counts it as ADV work, and
        // adv_set_tag with length 0 drops the record without adding one.
        case 'O': install_options.once_command = ""; break;
        case OPT_RESET_ADV: install_options.reset_adv = 1; break;
        case 'M': install_options.menu_save = optarg; break;
        case 'm': install_options.mbr = 1; break;
        case 'a': install_options.active = 1; break;
        case OPT_DEVICE: install_options.device = optarg; break;
        case OPT_NOT_STARTED: install_options.not_started = 1; break;
        default:
            // The scanner has printed its own diagnostic already.
            fprintf(stderr, "%s: Unknown option: -%c\n", program_name, optopt);
            print_usage(64);
        }
    }

    // The first operand serves as the directory unless -d gave one. Whatever remains is an error,
    // so both "-d /a /b" and "/a /b" end with the usage text.
    if (!install_options.directory && optind < argc)
        install_options.directory = argv[optind++];
    if (optind < argc)
        print_usage(64);
}

int choose_driver()
{
    // This test comes first, so -m or -a leads to the usage text even together with -i or -U.
    if (!install_options.directory || install_options.mbr || install_options.active)
        return RUN_USAGE;
    if (install_options.install_mode != -1)
        return RUN_INSTALL_OR_UPDATE;
    // Reached without -i or -U; with either of them, the ADV options do not select a driver of
    // their own.
    if (install_options.reset_adv || install_options.once_command || install_options.menu_save)
        return RUN_MODIFY_ADV_ONLY;
    return RUN_USAGE;
}

int quintaro_main(int argc, char **argv)
{
    parse_command_line(argc, argv);
    switch (choose_driver()) {
    case RUN_INSTALL_OR_UPDATE:
        return install_or_update(install_options.directory, install_options.install_mode);
    case RUN_MODIFY_ADV_ONLY: return modify_adv_only(install_options.directory);
    default: print_usage(64);
    }
}
