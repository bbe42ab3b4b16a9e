// quintaro-status on which installation the firmware starts: one line of
// the report, a JSON member, and --firmware-starts for the kernel hooks.
#include "installer/status/started_status.h"

#include <cstdio>

#include "installer/cli/cli.h"
#include "installer/efi/efi.h"
#include "installer/status/json.h"

// Each of the three printing functions here asks find_started_installation anew, with the same
// firmware and efivars directories, and shares no state with the others. The text line and the
// JSON member both take their wording from started_text. The hook-facing function instead turns
// the state into an exit status and prints a bare directory.
void print_started_text(const std::string &directory, std::string *out)
{
    started_installation s = find_started_installation(efi_firmware_dir, efivars_dir);
    *out += "firmware starts: " + started_text(s, directory) + "\n";
}

std::string started_json(const std::string &directory)
{
    started_installation s = find_started_installation(efi_firmware_dir, efivars_dir);
    // Only FOUND gives a directory to compare; the other states carry the report's sentence as
    // text.
    if (s.state != started_installation::FOUND)
        return "{\"known\":false,\"text\":" + json_quote(started_text(s, directory)) + "}";
    return std::string("{\"known\":true,\"directory\":") + json_quote(s.directory) +
           ",\"this_installation\":" +
           (same_directory_path(s.directory, directory) ? "true" : "false") + "}";
}

namespace {

int print_directory(const std::string &directory)
{
    printf("%s\n", directory.c_str());
    // Flushing here lets a failed write, such as a full disk, give 2 instead of 0.
    return fflush(stdout) == 0 ? 0 : 2;
}

} // namespace

int print_firmware_starts(char **candidates, int count)
{
    started_installation s = find_started_installation(efi_firmware_dir, efivars_dir);
    if (s.state == started_installation::UNKNOWN && s.bios) {
        // Argument order decides: the first match ends the search.
        for (int i = 0; i < count; ++i)
            if (find_boot_record_start(candidates[i]).state == boot_record_start::THIS)
                return print_directory(candidates[i]);
        return 1;
    }
    switch (s.state) {
    case started_installation::FOUND: return print_directory(s.directory);
    case started_installation::NOT_MOUNTED:
        fprintf(stderr, "%s: the firmware started %s on partition %s, which is not mounted\n",
                program_name, s.image.c_str(), s.part_uuid.c_str());
        return 2;
    default: return 1;
    }
}
