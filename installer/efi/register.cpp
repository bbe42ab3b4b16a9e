// A firmware boot entry for the installed loader, made by Debian's
// efibootmgr from the disk and partition number of the file system.
#include "installer/efi/efi.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/efi/programs.h"

// The disk and partition number of the file system at where, found from the
// mount table and sysfs.
std::optional<partition_facts> find_esp_partition(const fat_location &where)
{
    std::optional<std::string> device = find_device_name(where.directory.c_str());
    if (!device)
        return std::nullopt;
    struct stat st;
    if (stat(device->c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != where.device) {
        fprintf(stderr, "%s: %s is not the device of %s\n", program_name, device->c_str(),
                where.directory.c_str());
        return std::nullopt;
    }
    std::optional<partition_facts> partition =
        find_partition_under("/sys/dev/block", "/dev", st.st_rdev);
    if (!partition)
        fprintf(
            stderr,
            "%s: %s is not a partition of a disk (sysfs names no disk and partition number), so no "
            "firmware boot entry can name it\n",
            program_name, device->c_str());
    return partition;
}

bool running_on_uefi()
{
    struct stat st;
    return stat(efi_firmware_dir, &st) == 0 && S_ISDIR(st.st_mode);
}

bool efibootmgr_found() { return find_tool("efibootmgr").has_value(); }

int register_boot_entry(const partition_facts &partition, const std::string &file_below_root,
                        const char *label, const std::string &load_options)
{
    boot_variables vars = read_boot_variables(efivars_dir);
    for (const firmware_entry &e : vars.entries) {
        if (e.parse_code == LOAD_OPTION_OK &&
            load_option_points_at(e.option, &partition, file_below_root)) {
            printf("firmware boot entry %s \"%s\" already starts %s; no new entry made\n",
                   boot_entry_name(e.number).c_str(), e.option.description.c_str(),
                   file_below_root.c_str());
            return 0;
        }
    }
    std::optional<std::string> program = find_tool("efibootmgr");
    if (!program) {
        fprintf(stderr, "%s: efibootmgr not found in PATH (install Debian's efibootmgr package)\n",
                program_name);
        return 1;
    }
    std::vector<std::string> args = {"efibootmgr", "--create",
                                     "--disk",     partition.disk,
                                     "--part",     std::to_string(partition.number),
                                     "--label",    label,
                                     "--loader",   firmware_path(file_below_root)};
    if (!load_options.empty())
        args.insert(args.end(), {"--unicode", load_options});
    int status = run_program(*program, args);
    if (status != 0) {
        if (status < 0)
            fprintf(stderr,
                    "%s: efibootmgr was killed or did not start; no firmware boot entry was made\n",
                    program_name);
        else
            fprintf(stderr,
                    "%s: efibootmgr failed (exit status %d); no firmware boot entry was made\n",
                    program_name, status);
        return 1;
    }
    printf("firmware boot entry \"%s\" made for %s on %s partition %u\n", label,
           file_below_root.c_str(), partition.disk.c_str(), partition.number);
    return 0;
}
