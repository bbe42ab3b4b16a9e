#include "tests/discovery/helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/scratch.h"

namespace {

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

child_result run_in_child(const std::function<std::string()> &body)
{
    child_result result;
    FILE *err = tmpfile();
    int report_pipe[2];
    if (!err || pipe(report_pipe) != 0) {
        result.stderr_text = "cannot set up the child";
        return result;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report_pipe[0]);
        dup2(fileno(err), 2);
        std::string report = body();
        fflush(stderr);
        _exit(write_all(report_pipe[1], report) ? 0 : 99);
    }
    close(report_pipe[1]);
    if (pid > 0) {
        result.report = read_all(report_pipe[0]);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
    }
    close(report_pipe[0]);
    rewind(err);
    result.stderr_text = read_all(fileno(err));
    fclose(err);
    return result;
}

scoped_mount::scoped_mount(const std::string &source, const std::string &target,
                           const std::string &type, const std::string &options)
    : target_(target)
{
    std::string cmd = "mount";
    if (!type.empty())
        cmd += " -t " + shell_quote(type);
    if (!options.empty())
        cmd += " -o " + shell_quote(options);
    cmd += " " + shell_quote(source) + " " + shell_quote(target);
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
