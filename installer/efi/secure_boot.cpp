// Signing the EFI loader with sbsign and listing an image's signers with
// sbverify, both run directly (never through a shell).
#include "installer/efi/secure_boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/efi/efi.h"
#include "installer/io/unique_fd.h"

extern char **environ;

namespace {

constexpr const char default_path[] = "/usr/sbin:/usr/bin:/sbin:/bin";

// A private temporary directory, removed with what is in it.
class scratch_directory {
public:
    scratch_directory()
    {
        const char *base = getenv("TMPDIR");
        std::string pattern =
            std::string(base && *base == '/' ? base : "/tmp") + "/quintaro-XXXXXX";
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~scratch_directory()
    {
        for (const std::string &f : files_)
            unlink(f.c_str());
        if (!path_.empty())
            rmdir(path_.c_str());
    }
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;
    bool valid() const { return !path_.empty(); }
    // The path of a file in it, removed with the directory.
    std::string file(const char *name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

int write_new_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
        return -1;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The text after "prefix" on each line of out that starts with it.
std::vector<std::string> lines_after(const std::string &out, const std::string &prefix)
{
    std::vector<std::string> found;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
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

int run_tool(const std::string &program, const std::vector<std::string> &args, std::string *output)
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (output && pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        dup2(output ? write_end.get() : 2, 1);
        if (output && null_fd >= 0)
            dup2(null_fd, 2);
        execve(program.c_str(), argv.data(), environ);
        fprintf(stderr, "%s: cannot run %s: %s\n", program_name, program.c_str(), strerror(errno));
        _exit(127);
    }
    write_end = unique_fd();
    if (output) {
        char buf[4096];
        ssize_t n;
        while ((n = read(read_end.get(), buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            output->append(buf, static_cast<size_t>(n));
        }
    }
    int status;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int check_private_key(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, path.c_str(), strerror(errno));
        return 1;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", program_name, path.c_str());
        return 1;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        fprintf(stderr,
                "%s: the private key %s can be accessed by its group or others (mode %04o); "
                "refusing it (chmod 600 it)\n",
                program_name, path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
        return 1;
    }
    return 0;
}

int sign_efi_image(const signing_key &key, std::vector<unsigned char> *bytes)
{
    if (check_private_key(key.key) != 0)
        return 1;
    std::optional<std::string> sbsign = find_tool("sbsign");
    if (!sbsign) {
        fprintf(stderr, "%s: cannot sign: no sbsign on PATH (package sbsigntool)\n", program_name);
        return 1;
    }
    scratch_directory dir;
    if (!dir.valid()) {
        fprintf(stderr, "%s: cannot make a temporary directory: %s\n", program_name,
                strerror(errno));
        return 1;
    }
    std::string in = dir.file("unsigned.efi"), out = dir.file("signed.efi");
    if (write_new_file(in, *bytes) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program_name, in.c_str(), strerror(errno));
        return 1;
    }
    int status = run_tool(
        *sbsign, {"sbsign", "--key", key.key, "--cert", key.cert, "--output", out, in}, nullptr);
    std::vector<unsigned char> signed_bytes;
    if (status != 0 ||
        read_whole_file(out.c_str(), bytes->size() + (1u << 20), &signed_bytes) != 0) {
        fprintf(stderr, "%s: sbsign could not sign the EFI loader with %s and %s\n", program_name,
                key.key.c_str(), key.cert.c_str());
        return 1;
    }
    *bytes = std::move(signed_bytes);
    return 0;
}

std::optional<std::vector<std::string>> image_signers(const std::string &path, std::string *problem)
{
    std::optional<std::string> sbverify = find_tool("sbverify");
    if (!sbverify) {
        *problem = "no sbverify on PATH (package sbsigntool)";
        return std::nullopt;
    }
    std::string out;
    if (run_tool(*sbverify, {"sbverify", "--list", path}, &out) != 0) {
        *problem = "sbverify cannot read it";
        return std::nullopt;
    }
    return lines_after(out, " - subject: ");
}
