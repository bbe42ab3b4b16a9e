// Command line of quintaro-status and the whole run.
#include "installer/status/status.h"

#include <getopt.h>

#include <cstdio>

#include "installer/cli/cli.h"

namespace {

const char usage_text[] =
    "Usage: quintaro-status [options] DIRECTORY\n"
    "Reports, reading only, what the TARVOKEN installation in DIRECTORY holds\n"
    "and whether the disk will start the loader and find its default entry.\n"
    "  --device DEV   the device that holds DIRECTORY's file system (experts only;\n"
    "                 it is still checked against the directory)\n"
    "  --json         print the report as one JSON object\n"
    "  -h, --help     print this text\n"
    "  -v, --version  print the version\n"
    "Exit status: 0 it boots, 1 it will not boot, 2 a usage error or the\n"
    "installation cannot be read.\n";

enum { OPT_DEVICE = 1, OPT_JSON = 2 };

const struct option long_options[] = {
    {"device", required_argument, nullptr, OPT_DEVICE},
    {"json", no_argument, nullptr, OPT_JSON},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

int usage_error()
{
    fputs(usage_text, stderr);
    return STATUS_ERROR;
}

} // namespace

int status_main(int argc, char **argv)
{
    program_name = "quintaro-status";
    bool json = false;
    opterr = 1;
    int c;
    while ((c = getopt_long(argc, argv, "hv", long_options, nullptr)) != -1) {
        switch (c) {
        case OPT_DEVICE: install_options.device = optarg; break;
        case OPT_JSON: json = true; break;
        case 'h': fputs(usage_text, stdout); return 0;
        case 'v': printf("%s %s\n", program_name, quintaro_version_line); return 0;
        default: return usage_error();
        }
    }
    if (argc - optind != 1)
        return usage_error();

    status_facts facts;
    if (gather_status(argv[optind], &facts) != STATUS_BOOTS)
        return STATUS_ERROR;
    gather_efi_status(argv[optind], efi_firmware_dir, efivars_dir, &facts.efi);
    judge(&facts);
    std::string out;
    if (json)
        print_json(facts, &out);
    else
        print_text(facts, &out);
    fputs(out.c_str(), stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror(program_name);
        return STATUS_ERROR;
    }
    return facts.boots ? STATUS_BOOTS : STATUS_WILL_NOT_BOOT;
}
