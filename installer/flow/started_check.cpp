// An ADV change of an installation that the firmware does not start would
// change nothing at the next boot: refused, naming the one it starts.
#include <cstdio>

#include "installer/cli/cli.h"
#include "installer/discovery/started.h"
#include "installer/efi/efi.h"
#include "installer/flow/flow.h"

int refuse_not_started(const char *directory)
{
    started_installation s = find_started_installation(efi_firmware_dir, efivars_dir);
    if (s.state == started_installation::UNKNOWN ||
        (s.state == started_installation::FOUND && same_directory_path(s.directory, directory)))
        return 0;
    std::string which = s.state == started_installation::FOUND
                            ? "the installation in " + s.directory
                            : s.image + " on partition " + s.part_uuid + " (not mounted)";
    fprintf(stderr,
            "%s: the firmware starts %s, not the one in %s, whose ADV its loader does not read; "
            "nothing changed (--not-started changes it all the same)\n",
            program_name, which.c_str(), directory);
    return 1;
}
