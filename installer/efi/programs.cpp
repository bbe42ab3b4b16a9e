// Finding a program on PATH and running it directly (fork and execve, no
// shell), its standard streams this process's own or redirected.
#include "installer/efi/programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/io/unique_fd.h"

extern char **environ;

namespace {

constexpr const char default_path[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// What the child's standard input, output and error become: a descriptor
// of this process, or -1 for the stream this process has.
struct child_streams {
    int in = -1, out = -1, err = -1;
};

// Starts program with args; the child's pid, or -1.
pid_t start_program(const std::string &program, const std::vector<std::string> &args,
                    const child_streams &streams)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child != 0)
        return child;
    const int from[3] = {streams.in, streams.out, streams.err};
    for (int fd = 0; fd < 3; ++fd) {
        if (from[fd] >= 0)
            dup2(from[fd], fd);
    }
    execve(program.c_str(), argv.data(), environ);
    fprintf(stderr, "%s: cannot run %s: %s\n", program_name, program.c_str(), strerror(errno));
    _exit(127);
}

// The child's exit status, or -1 (killed, or not waited for).
int wait_program(pid_t child)
{
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything that can be read from fd until its end.
void read_to_end(int fd, std::string *output)
{
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        output->append(buf, static_cast<size_t>(n));
    }
}

} // namespace

std::optional<std::string> find_tool(const char *name)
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
            continue; // a relative entry would depend on the current directory
        std::string program = dir + "/" + name;
        struct stat st;
        if (stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(program.c_str(), X_OK) == 0)
            return program;
    }
    return std::nullopt;
}

int run_program(const std::string &program, const std::vector<std::string> &args)
{
    pid_t child = start_program(program, args, child_streams{});
    return child < 0 ? -1 : wait_program(child);
}

int run_tool(const std::string &program, const std::vector<std::string> &args, std::string *output)
{
    int pipe_fds[2] = {-1, -1};
    if (output && pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    unique_fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    child_streams streams;
    streams.in = null_fd.get();
    streams.out = output ? write_end.get() : 2;
    if (output)
        streams.err = null_fd.get();
    pid_t child = start_program(program, args, streams);
    if (child < 0)
        return -1;
    write_end = unique_fd();
    if (output)
        read_to_end(read_end.get(), output);
    return wait_program(child);
}
