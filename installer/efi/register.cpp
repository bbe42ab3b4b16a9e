// A firmware boot entry for the installed loader, made by Debian's
// efibootmgr from the disk and partition number of the file system.
#include "installer/efi/efi.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"

extern char **environ;

namespace {

// efibootmgr as the caller's PATH finds it, or the usual places when PATH
// is unset; run directly, never through a shell.
constexpr const char default_path[] = "/usr/sbin:/usr/bin:/sbin:/bin";

std::optional<std::string> find_efibootmgr()
{
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : default_path;
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        at = end + 1;
        if (dir.empty() || dir[0] != '/')
            continue; // a relative PATH entry would depend on the current directory
        std::string program = dir + "/efibootmgr";
        struct stat st;
        if (stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(program.c_str(), X_OK) == 0)
            return program;
    }
    return std::nullopt;
}

// Runs program with argv (no shell); its exit status, or -1.
int run_program(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        execve(program.c_str(), argv.data(), environ);
        fprintf(stderr, "%s: cannot run %s: %s\n", program_name, program.c_str(), strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The firmware's form of a path below the file system's root.
std::string firmware_path(const std::string &path)
{
    std::string out = path;
    for (char &c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

} // namespace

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

bool efibootmgr_found() { return find_efibootmgr().has_value(); }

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
    std::optional<std::string> program = find_efibootmgr();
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
