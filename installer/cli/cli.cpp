// Placeholder until the command line is built.
#include "installer/cli/cli.h"

install_options_record install_options = {0, 0, 0, 0, 0, nullptr, -1, nullptr, nullptr, 0, nullptr, 0, 0, 0};
const char *program_name = "quintaro";

void parse_command_line(int, char **argv) { program_name = argv[0]; }
void print_usage(int status) { __builtin_exit(status); }
int quintaro_main(int argc, char **argv)
{
    parse_command_line(argc, argv);
    return 1;
}
