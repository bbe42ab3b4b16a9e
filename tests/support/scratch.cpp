/*
 * Runs shell commands and builds throwaway file systems on loop devices for the tests. Disk work
 * goes through run_command, whose exit status decides success and whose output is kept for failure
 * messages. The steps must run in order: image, attach, format, mount, since each needs the path
 * or device name stored by an earlier one. Teardown runs the other way. Separately, run_in_child
 * forks a test body and brings back its report, standard error and exit status.
 */
#include "tests/support/scratch.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

int run_command(const std::string &command, std::string *output)
{
    std::string full = command + " 2>&1";
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    if (output)
        *output = text;
    // A shell killed by a signal has no exit status, so it is reported as -1, like a failed popen.
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool require_tool(const std::string &tool)
{
    // The shell's own lookup answers through its exit status, so the tool itself is not run.
    if (run_command("command -v " + shell_quote(tool)) == 0)
        return true;
    ADD_FAILURE() << "required tool missing: " << tool << " (run scripts/setup)";
    return false;
}

std::string shell_quote(const std::string &word)
{
    std::string q = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and reopens it: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::vector<unsigned char> read_file(const std::string &path)
{
    std::vector<unsigned char> data;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return data;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.insert(data.end(), buf, buf + n);
    close(fd);
    return data;
}

bool write_file(const std::string &path, const void *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // One write call must take the whole buffer; a short count is reported as failure, not
    // continued.
    bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
    // close comes first in the expression so that the descriptor is released even after a failed
    // write; its own error also counts.
    ok = (close(fd) == 0) && ok;
    return ok;
}

scratch_dir::scratch_dir()
{
    // mkdtemp replaces the X's in place, so the template must be a writable array. On failure
    // path_ stays empty, which create_image refuses and the destructor skips.
    char tmpl[] = "/tmp/kit-test.XXXXXX";
    if (mkdtemp(tmpl))
        path_ = tmpl;
}

scratch_dir::~scratch_dir()
{
    if (!path_.empty())
        run_command("rm -rf " + shell_quote(path_));
}

scratch_fs::scratch_fs() = default;

scratch_fs::~scratch_fs()
{
    // A mounted device cannot be let go, so unmounting precedes detaching. The member dir_ is
    // destroyed after this body, so the image file is removed last.
    unmount();
    detach();
}

bool scratch_fs::create_image(uint64_t size)
{
    if (dir_.path().empty())
        return false;
    image_ = dir_.path() + "/disk.img";
    return run_command("truncate -s " + std::to_string(size) + " " + shell_quote(image_),
                       &last_output_) == 0;
}

bool scratch_fs::attach(const std::string &losetup_options)
{
    std::string out;
    // Tests running side by side may race for the same free loop device;
    // the one that loses is refused and asks again.
    int status = -1;
    for (int tries = 0; tries < 10 && status != 0; ++tries) {
        if (tries)
            usleep(100000);
        out.clear();
        status =
            run_command("losetup -f --show " + losetup_options + " " + shell_quote(image_), &out);
    }
    if (status != 0) {
        last_output_ = out;
        return false;
    }
    // losetup prints the device name with a newline, which would otherwise become part of the
    // quoted path in later commands.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    device_ = out;
    // Standard error is mixed into the output, so the text is checked to begin like a loop device
    // name.
    return device_.rfind("/dev/loop", 0) == 0;
}

bool scratch_fs::format(const std::string &mkfs_command)
{
    return run_command(mkfs_command + " " + shell_quote(device_), &last_output_) == 0;
}

bool scratch_fs::mount(const std::string &type, const std::string &options)
{
    mount_point_ = dir_.path() + "/mnt";
    run_command("mkdir -p " + shell_quote(mount_point_));
    // Appended piece by piece: g++ 12 at -O3 reports a false -Wrestrict
    // inside libstdc++ for a literal + a temporary std::string.
    std::string cmd = "mount";
    if (!type.empty())
        cmd.append(" -t ").append(type);
    if (!options.empty())
        cmd.append(" -o ").append(shell_quote(options));
    cmd.append(" ").append(shell_quote(device_)).append(" ").append(shell_quote(mount_point_));
    // A device that another test's FUSE daemon (ntfs-3g) has only just let
    // go of, or that udev is still probing, can refuse for a moment.
    for (int tries = 0; tries < 30; ++tries) {
        mounted_ = run_command(cmd, &last_output_) == 0;
        // Only a message containing "busy" is worth repeating, for about 6 seconds at most; other
        // errors end the loop at once.
        if (mounted_ || last_output_.find("busy") == std::string::npos)
            break;
        usleep(200000);
    }
    return mounted_;
}

namespace {

// Waits (up to 10 s) until nothing holds the device exclusively any more: a
// FUSE daemon (ntfs-3g) may still be writing out and closing the volume for
// a moment after umount has returned, and its last writes must be in the
// image before a test reads it.
void wait_released(const std::string &device)
{
    for (int tries = 0; tries < 100; ++tries) {
        // On Linux, O_EXCL without O_CREAT on a block device fails with EBUSY while the device is
        // mounted or otherwise held exclusively.
        int fd = open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return;
        }
        if (errno != EBUSY)
            return;
        usleep(100000);
    }
}

} // namespace

bool scratch_fs::unmount()
{
    // Makes a second call harmless, so a test may unmount early and still leave the destructor to
    // run. After a failure mounted_ stays true, and a later call tries again.
    if (!mounted_)
        return true;
    for (int tries = 0; tries < 20; ++tries) {
        if (run_command("umount " + shell_quote(mount_point_), &last_output_) == 0) {
            mounted_ = false;
            if (!device_.empty())
                wait_released(device_);
            return true;
        }
        usleep(100000);
    }
    return false;
}

void scratch_fs::detach()
{
    if (device_.empty())
        return;
    run_command("losetup -d " + shell_quote(device_));
    device_.clear();
}

bool scratch_fs::make(uint64_t size, const std::string &mkfs_command, const std::string &mount_type,
                      const std::string &mount_options)
{
    // Stops at the first step that fails and undoes nothing here; the destructor releases whatever
    // was reached.
    if (!create_image(size)) {
        ADD_FAILURE() << "cannot create image: " << last_output_;
        return false;
    }
    if (!attach()) {
        ADD_FAILURE() << "losetup failed: " << last_output_;
        return false;
    }
    if (!format(mkfs_command)) {
        ADD_FAILURE() << mkfs_command << " failed: " << last_output_;
        return false;
    }
    if (!mount(mount_type, mount_options)) {
        ADD_FAILURE() << "mount failed: " << last_output_;
        return false;
    }
    return true;
}

std::vector<unsigned char> scratch_fs::read_device(uint64_t offset, uint64_t count) const
{
    std::vector<unsigned char> data(count);
    int fd = open(device_.c_str(), O_RDONLY);
    if (fd < 0)
        return {};
    ssize_t n = pread(fd, data.data(), count, static_cast<off_t>(offset));
    close(fd);
    // A short read, as at the end of the device, gives an empty vector instead of partly filled
    // data.
    if (n != static_cast<ssize_t>(count))
        return {};
    return data;
}

void scoped_fd::reset(int fd)
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

namespace {

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take only part of the text, so writing goes on from the first byte not yet
        // accepted.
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
    // Standard error goes to a file, not a second pipe: the parent reads the report to its end
    // first, and a full pipe would block the child meanwhile.
    FILE *err = tmpfile();
    int report_pipe[2];
    if (!err || pipe(report_pipe) != 0) {
        result.stderr_text = "cannot set up the child";
        return result;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report_pipe[0]);
        dup2(fileno(err), 2);
        std::string report = body();
        fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the test program.
        // Status 99 means the report could not be delivered.
        _exit(write_all(report_pipe[1], report) ? 0 : 99);
    }
    // While the parent holds a write end, read_all never sees the end of the pipe.
    close(report_pipe[1]);
    if (pid > 0) {
        result.report = read_all(report_pipe[0]);
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exit_status = WEXITSTATUS(status);
    }
    close(report_pipe[0]);
    // Parent and child share one file offset, which the child's writes left at the end.
    rewind(err);
    result.stderr_text = read_all(fileno(err));
    fclose(err);
    return result;
}
