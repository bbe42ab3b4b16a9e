#include "tests/discovery/helpers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/scratch.h"

scoped_mount::scoped_mount(const std::string &source, const std::string &target,
                           const std::string &type, const std::string &options)
    : target_(target)
{
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
    // inside libstdc++ for a literal + a temporary std::string.
    std::string cmd = "mount";
    if (!type.empty())
        cmd.append(" -t ").append(shell_quote(type));
    if (!options.empty())
        cmd.append(" -o ").append(shell_quote(options));
    cmd.append(" ").append(shell_quote(source)).append(" ").append(shell_quote(target));
    mounted_ = run_command(cmd, &output_) == 0;
}

scoped_mount::~scoped_mount()
{
    if (!mounted_)
        return;
    for (int tries = 0; tries < 20; ++tries) {
        if (run_command("umount " + shell_quote(target_)) == 0)
            return;
        usleep(100000);
    }
    run_command("umount -l " + shell_quote(target_));
}

std::string is_device_line(const std::string &directory, const std::string &device)
{
    return directory + " is device " + device + "\n";
}
