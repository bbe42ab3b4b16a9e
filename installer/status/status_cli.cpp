// Command line of quintaro-status and the whole run.
#include "installer/status/status.h"

#include <getopt.h>

#include <cstdio>

#include "installer/cli/cli.h"
#include "installer/status/started_status.h"
#include "installer/status/uefi_judge.h"

namespace {

// Turns the command line into one of three runs: the firmware's starting directory, the entries
// directory, or the full report. The full report fills one status_facts step by step, has the BIOS
// boot judged and, where wanted, the UEFI boot too, then prints it as text or JSON. The two short
// runs leave before those later steps. Errors of usage or output end in STATUS_ERROR, apart from
// the verdict's own 0 and 1.
const char usage_text[] =
    "Usage: quintaro-status [options] DIRECTORY\n"
    "Reports, reading only, what the TARVOKEN installation in DIRECTORY holds\n"
    "and whether the disk will start the loader and find its default entry.\n"
    "  --device DEV   the device that holds DIRECTORY's file system (experts only;\n"
    "                 it is still checked against the directory)\n"
    "  --json         print the report as one JSON object\n"
    "  --entries-dir  print only the directory of the boot entries that the\n"
    "                 installation's loader reads (exit status 1: no\n"
    "                 installation on DIRECTORY's file system)\n"
    "  --firmware-starts [DIR...]  print only the directory of the installation\n"
    "                 the firmware starts (under a BIOS: the first DIR whose\n"
    "                 disk's boot record starts it; exit status 1: it cannot\n"
    "                 be told)\n"
    "  --firmware uefi|bios\n"
    "                 judge the boot as this firmware starts it (default: uefi\n"
    "                 on a system started by UEFI firmware, else bios); under\n"
    "                 uefi the EFI loader's boot is judged, and the BIOS boot\n"
    "                 beside it where the boot sector is the kit's\n"
    "  -h, --help     print this text\n"
    "  -v, --version  print the version\n"
    "Exit status: 0 it boots (under uefi: the UEFI boot), 1 it will not boot, 2 a\n"
    "usage error or the installation cannot be read.\n";

// getopt_long returns these values beside the short options' letters, so they must stay clear of
// 'h' (104), 'v' (118) and '?' (63).
enum {
    OPT_DEVICE = 1,
    OPT_JSON = 2,
    OPT_ENTRIES_DIR = 3,
    OPT_FIRMWARE_STARTS = 4,
    OPT_FIRMWARE = 5
};

// The row of zeros ends the table; getopt_long would read past the array without it.
const struct option long_options[] = {
    {"device", required_argument, nullptr, OPT_DEVICE},
    {"json", no_argument, nullptr, OPT_JSON},
    {"entries-dir", no_argument, nullptr, OPT_ENTRIES_DIR},
    {"firmware-starts", no_argument, nullptr, OPT_FIRMWARE_STARTS},
    {"firmware", required_argument, nullptr, OPT_FIRMWARE},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

int usage_error()
{
    fputs(usage_text, stderr);
    return STATUS_ERROR;
}

int print_out(const std::string &out)
{
    fputs(out.c_str(), stdout);
    // Output is buffered, so an error may show only at the flush; ferror also catches one that an
    // earlier write left behind.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror(program_name);
        return STATUS_ERROR;
    }
    return 0;
}

// --entries-dir: the entries directory of the installation whose boot
// sector is on the file system, whatever else is wrong with it.
int print_entries_dir(const status_facts &facts)
{
    // Without the kit's boot sector there is no installation to name, so nothing is printed and
    // the status is 1.
    if (!facts.boot.is_kit)
        return STATUS_WILL_NOT_BOOT;
    return print_out(entries_directory(facts) + "\n") == 0 ? STATUS_BOOTS : STATUS_ERROR;
}

// --firmware's value: 1 uefi, 0 bios, -1 neither.
int parse_firmware(const char *text)
{
    std::string value = text;
    return value == "uefi" ? 1 : value == "bios" ? 0 : -1;
}

} // namespace

int status_main(int argc, char **argv)
{
    // Set before parsing, because the error and version messages print it.
    program_name = "quintaro-status";
    bool json = false, entries_dir = false, firmware_starts = false;
    int firmware = -1; // 1 uefi, 0 bios, -1 as the system was started
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hv", long_options, nullptr)) != -1) {
        switch (c) {
        case OPT_DEVICE: install_options.device = optarg; break;
        case OPT_JSON: json = true; break;
        case OPT_ENTRIES_DIR: entries_dir = true; break;
        case OPT_FIRMWARE_STARTS: firmware_starts = true; break;
        case OPT_FIRMWARE:
            firmware = parse_firmware(optarg);
            if (firmware < 0)
                return usage_error();
            break;
        case 'h': fputs(usage_text, stdout); return 0;
        case 'v': printf("%s %s\n", program_name, quintaro_version_line); return 0;
        default: return usage_error();
        }
    }
    // Handled before the count check below, since this run takes any number of directories, even
    // none. It cannot be joined with the two other output forms.
    if (firmware_starts)
        return !json && !entries_dir ? print_firmware_starts(argv + optind, argc - optind)
                                     : usage_error();
    if (argc - optind != 1 || (json && entries_dir))
        return usage_error();

    status_facts facts;
    // STATUS_BOOTS means here only that the facts were gathered; whether the disk boots is decided
    // further down.
    if (gather_named_installation(argv[optind], &facts) != STATUS_BOOTS)
        return STATUS_ERROR;
    if (entries_dir)
        return print_entries_dir(facts);
    note_unwritten_entries(&facts);
    // Must come before the next call and the choice of firmware below, which both read the
    // efi.uefi it fills in.
    gather_efi_status(facts.directory.c_str(), efi_firmware_dir, efivars_dir, &facts.efi);
    forget_entries_off_esp(&facts);
    gather_plugin(facts.directory, &facts.entries.graphics);
    gather_installed_secure_boot(facts, &facts.secure_boot);
    judge(&facts);
    // With --firmware bios on a UEFI system, firmware is 0 and both tests fail: facts.uefi stays
    // null and the BIOS verdict sets the exit status.
    if (firmware == 1 || (firmware < 0 && facts.efi.uefi))
        judge_uefi(&facts, true);
    std::string out;
    if (json)
        print_json(facts, &out);
    else
        print_text(facts, &out);
    // A report that could not be written gives 2, whatever the verdict.
    if (print_out(out) != 0)
        return STATUS_ERROR;
    return machine_boots(facts) ? STATUS_BOOTS : STATUS_WILL_NOT_BOOT;
}
