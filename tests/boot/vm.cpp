#include "tests/boot/vm.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

const char *const boot_closing_line = "Press a key";

// What SeaBIOS logs when INT 18h finds no further boot device.
static const char *const bios_nothing_left = "No bootable device.";

namespace {

std::string slurp(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

boot_run boot_image(const std::string &image, bool floppy, int timeout_seconds)
{
    boot_run run;
    char tmpl[] = "/tmp/kit-boot-XXXXXX";
    if (!mkdtemp(tmpl)) {
        run.error = std::string("mkdtemp: ") + strerror(errno);
        return run;
    }
    const std::string dir = tmpl;
    const std::string serial = dir + "/serial.txt";
    const std::string log = dir + "/qemu.log";
    const std::string bios = dir + "/bios.log";

    std::vector<std::string> args = {
        "qemu-system-i386", "-nodefaults", "-machine", "pc", "-accel", "tcg", "-m", "16",
        "-display", "none", "-vga", "std", "-no-reboot", "-serial", "file:" + serial,
        "-chardev", "file,id=bioslog,path=" + bios, "-device", "isa-debugcon,iobase=0x402,chardev=bioslog",
        "-drive", "file=" + image + ",format=raw,if=" + (floppy ? "floppy" : "ide"),
        "-boot", floppy ? "a" : "c"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        run.error = std::string("fork: ") + strerror(errno);
        rmdir(dir.c_str());
        return run;
    }
    if (pid == 0) {
        // QEMU must not outlive a test that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        execvp(argv[0], argv.data());
        _exit(127);
    }

    const double deadline = now() + timeout_seconds;
    bool exited = false;
    int status = 0;
    auto done = [&] {
        run.serial = slurp(serial);
        run.bios_log = slurp(bios);
        run.bios_gave_up = run.bios_log.find(bios_nothing_left) != std::string::npos;
        run.finished = run.bios_gave_up || run.serial.find(boot_closing_line) != std::string::npos;
        return run.finished;
    };
    for (;;) {
        if (done())
            break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            if (!done())
                run.error = "QEMU ended before the closing line: " + slurp(log);
            break;
        }
        if (now() > deadline) {
            run.error = "no closing line within " + std::to_string(timeout_seconds) + " s";
            break;
        }
        usleep(50000);
    }
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    unlink(serial.c_str());
    unlink(log.c_str());
    unlink(bios.c_str());
    rmdir(dir.c_str());
    return run;
}
