/*
 * Boots a disk image in a QEMU child process and talks to the guest through its serial port, a
 * Unix socket in a temporary directory. boot_image prepares the UEFI variable store if one is
 * needed, starts QEMU, connects, and then polls in a loop: it collects output, sends the input of
 * each step whose text has appeared, and looks for an end. A run ends at the closing text, when
 * SeaBIOS finds nothing more to boot, when QEMU exits, or at the deadline. The outcome, the serial
 * text and the BIOS log are returned in a boot_run.
 */
#include "tests/boot/vm.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/scratch.h"

const char *const boot_closing_line = "Press a key";

const char *const ovmf_code = "/usr/share/OVMF/OVMF_CODE_4M.fd";
// Only a template: the guest writes to a copy that boot_image makes.
const char *const ovmf_vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
const char *const ovmf_secure_code = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd";

// What SeaBIOS logs when INT 18h finds no further boot device.
static const char *const bios_nothing_left = "No bootable device.";

namespace {

// An unreadable file gives an empty string, which suits logs that QEMU may not have created yet.
std::string slurp(const std::string &path)
{
    scoped_fd fd(open(path.c_str(), O_RDONLY));
    return fd.get() < 0 ? std::string() : read_all(fd.get());
}

// Seconds on the monotonic clock, so that setting the system time cannot move a deadline.
double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Removes its directory and everything in it at the end of the scope. If mkdtemp fails, path stays
// empty, which the user must check, and nothing is removed.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X characters.
        char tmpl[] = "/tmp/kit-boot-XXXXXX";
        if (mkdtemp(tmpl))
            path = tmpl;
    }
    ~temp_dir()
    {
        if (!path.empty())
            run_command("rm -rf " + shell_quote(path));
    }
};

// Secure Boot: a q35 machine with SMM and a secure flash, whose disks are
// devices on its AHCI buses (it has no IDE bus for plain -drive).
void secure_boot_args(std::vector<std::string> *args)
{
    // Rewrites the finished argument list, in which each option is followed by its value. For
    // example, "file=a.img,format=raw,if=ide" becomes "file=a.img,format=raw,if=none,id=d0" and
    // gains the device "ide-hd,drive=d0,bus=ide.0"; a second disk becomes d1 on ide.1.
    int bus = 0;
    std::vector<std::string> devices;
    for (size_t i = 0; i + 1 < args->size(); ++i) {
        std::string &a = (*args)[i + 1];
        size_t at = a.find(",if=ide");
        if ((*args)[i] == "-machine")
            a = "q35,smm=on";
        // The pflash drives of the firmware have no ",if=ide" and stay as they are.
        if ((*args)[i] != "-drive" || at == std::string::npos)
            continue;
        // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) of a
        // literal joined to a short string.
        const std::string number = std::to_string(bus++);
        std::string id("d");
        id.append(number);
        // 7 is the length of ",if=ide".
        a.replace(at, 7, std::string(",if=none,id=").append(id));
        devices.insert(
            devices.end(),
            {"-device",
             std::string("ide-hd,drive=").append(id).append(",bus=ide.").append(number)});
    }
    // Added only after the loop, since inserting into args earlier could move its strings and
    // leave the reference a dangling.
    args->insert(args->end(), devices.begin(), devices.end());
    // Lets only code in system management mode write to the flash, which is why the machine needs
    // smm=on.
    args->insert(args->end(), {"-global", "driver=cfi.pflash01,property=secure,value=on"});
}

std::vector<std::string> qemu_args(const std::string &image, const boot_options &o,
                                   const std::string &socket, const std::string &bios,
                                   const std::string &vars)
{
    // With wait=on QEMU holds the guest until the serial socket has a client, so the first output
    // is not lost. tcg emulates the processor and needs no KVM on the host. SeaBIOS writes its
    // debug log to I/O port 0x402, which ends up in the bios file.
    std::vector<std::string> args = {"qemu-system-x86_64",
                                     "-nodefaults",
                                     "-machine",
                                     "pc",
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     std::to_string(o.memory_mib),
                                     "-display",
                                     "none",
                                     "-vga",
                                     "std",
                                     "-no-reboot",
                                     "-chardev",
                                     "socket,id=com1,path=" + socket + ",server=on,wait=on",
                                     "-serial",
                                     "chardev:com1",
                                     "-chardev",
                                     "file,id=bioslog,path=" + bios,
                                     "-device",
                                     "isa-debugcon,iobase=0x402,chardev=bioslog",
                                     "-drive",
                                     "file=" + image +
                                         ",format=raw,if=" + (o.floppy ? "floppy" : "ide"),
                                     "-boot",
                                     o.floppy ? "a" : "c"};
    if (!o.extra_disk.empty()) {
        args.push_back("-drive");
        args.push_back("file=" + o.extra_disk + ",format=raw,if=ide");
    }
    if (o.uefi) {
        const char *code = o.secure_vars.empty() ? ovmf_code : ovmf_secure_code;
        // The order matters: QEMU maps the first pflash drive as the firmware code and the second
        // as the variable store.
        args.insert(args.end(),
                    {"-drive", std::string("if=pflash,format=raw,readonly=on,file=") + code,
                     "-drive", "if=pflash,format=raw,file=" + vars});
    }
    // Has to come last, because it changes drives that are already in the list.
    if (o.uefi && !o.secure_vars.empty())
        secure_boot_args(&args);
    return args;
}

// Returns the child's process id, or -1 if fork failed. A failed exec shows only later, as a child
// that ended with status 127.
pid_t start_qemu(std::vector<std::string> args, const std::string &log)
{
    std::vector<char *> argv;
    // The pointers refer to the strings in args, this function's own copy. The list is built
    // before the fork, so the child does not have to allocate memory.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // QEMU must not outlive a test that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died before that, the
    // child already has another parent and must end by itself.
    if (getppid() != parent)
        _exit(127);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
    }
    // Keeps QEMU from reading the input of the test program.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0)
        dup2(null_fd, 0);
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the test, among them handlers
    // that would clean up what the parent still uses.
    _exit(127);
}

// Connects to QEMU's serial socket, which it opens soon after it starts.
int connect_serial(const std::string &path, pid_t qemu, double deadline)
{
    // Returns the connected descriptor, -1 on an error or at the deadline, and -2 if QEMU has
    // ended, in which case its status has been collected here.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit as well, so a path of exactly the array's size is refused.
    if (path.size() >= sizeof addr.sun_path)
        return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    while (now() < deadline) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        // Fails until QEMU has created the socket and listens on it. Each attempt uses a new
        // descriptor, with a pause of 20 ms in between.
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            return fd;
        close(fd);
        int status;
        if (waitpid(qemu, &status, WNOHANG) == qemu)
            return -2;
        usleep(20000);
    }
    return -1;
}

// Continues after partial writes and interruptions by signals; false means that the rest could not
// be sent.
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

boot_run boot_image(const std::string &image, const boot_options &o)
{
    boot_run run;
    temp_dir dir;
    if (dir.path.empty()) {
        run.error = std::string("mkdtemp: ") + strerror(errno);
        return run;
    }
    const std::string sock = dir.path + "/com1", log = dir.path + "/qemu.log",
                      bios = dir.path + "/bios.log";
    const std::string vars = o.kept_vars.empty() ? dir.path + "/vars.fd" : o.kept_vars;
    const std::string code = o.secure_vars.empty() ? ovmf_code : ovmf_secure_code,
                      vars_template = o.secure_vars.empty() ? ovmf_vars : o.secure_vars;
    // A temporary store is always made from the template, a kept one only if its file does not
    // exist yet, so that variables from earlier runs survive.
    const bool fresh = o.kept_vars.empty() || access(vars.c_str(), F_OK) != 0;
    if (o.uefi && (access(code.c_str(), R_OK) != 0 ||
                   (fresh && run_command("cp " + shell_quote(vars_template) + " " +
                                         shell_quote(vars)) != 0))) {
        run.error =
            "missing the UEFI firmware " + code + " or " + vars_template + " (package ovmf)";
        return run;
    }
    // Counts from before the start of QEMU, so the time taken to connect is part of the limit.
    const double deadline = now() + o.timeout_seconds;
    pid_t pid = start_qemu(qemu_args(image, o, sock, bios, vars), log);
    if (pid < 0) {
        run.error = std::string("fork: ") + strerror(errno);
        return run;
    }
    scoped_fd serial(connect_serial(sock, pid, deadline));
    bool exited = false;
    int status = 0;
    if (serial.get() < 0) {
        run.error = "cannot reach QEMU's serial port: " + slurp(log);
    } else {
        // searched is the offset just behind the last text that was matched. Later steps and the
        // closing text are looked for only from there, so the same output cannot satisfy two of
        // them.
        size_t step = 0, searched = 0;
        double closing_seen = 0;
        for (;;) {
            pollfd p{serial.get(), POLLIN, 0};
            // Waits at most 50 ms, so that the BIOS log, the child and the deadline are checked
            // even while the guest is silent.
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(serial.get(), buf, sizeof buf);
                if (n > 0)
                    run.serial.append(buf, static_cast<size_t>(n));
            }
            while (step < o.steps.size()) {
                // One round can complete several steps if their texts are already there. An empty
                // wait text matches at once, which sends the input right after the connection is
                // made.
                size_t at = run.serial.find(o.steps[step].wait, searched);
                if (at == std::string::npos)
                    break;
                searched = at + o.steps[step].wait.size();
                write_all(serial.get(), o.steps[step].send);
                ++step;
            }
            run.bios_log = slurp(bios);
            run.bios_gave_up = run.bios_log.find(bios_nothing_left) != std::string::npos;
            // Looked for only when all steps are done. With an empty closing text the run goes on
            // until QEMU exits, the BIOS gives up or time runs out.
            size_t closing_at = step == o.steps.size() && !o.closing.empty()
                                    ? run.serial.find(o.closing, searched)
                                    : std::string::npos;
            // The closing line counts once its end of line is in, or a
            // moment after it.
            bool closed = false;
            if (closing_at != std::string::npos) {
                if (closing_seen == 0)
                    closing_seen = now();
                closed = run.serial.find('\n', closing_at) != std::string::npos ||
                         now() - closing_seen > 0.3;
            }
            // The BIOS giving up counts as an end even if steps are still open.
            if (closed || run.bios_gave_up) {
                run.finished = true;
                break;
            }
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                // Whatever is still in the socket.
                char buf[4096];
                // Output sent just before the exit stays readable in the socket. MSG_DONTWAIT ends
                // the loop once it is drained.
                ssize_t n;
                while ((n = recv(serial.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
                    run.serial.append(buf, static_cast<size_t>(n));
                run.powered_off = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                // Powering off before all steps were done is an error, even with exit status 0.
                run.finished = run.powered_off && step == o.steps.size();
                if (!run.finished)
                    run.error = "QEMU ended (status " + std::to_string(status) +
                                ") before the end of the run: " + slurp(log);
                break;
            }
            // Checked last, so an end seen in the same round still counts.
            if (now() > deadline) {
                run.error = "no end within " + std::to_string(o.timeout_seconds) + " s (" +
                            std::to_string(step) + " of " + std::to_string(o.steps.size()) +
                            " steps done)";
                break;
            }
        }
    }
    if (!exited) {
        kill(pid, SIGKILL);
        // Waiting after the kill leaves no zombie and makes sure that QEMU has let go of the image
        // before the caller mounts or changes it.
        waitpid(pid, &status, 0);
    }
    return run;
}

// Short form for BIOS boots; all other options keep their defaults.
boot_run boot_image(const std::string &image, bool floppy, int timeout_seconds)
{
    boot_options o;
    o.floppy = floppy;
    o.timeout_seconds = timeout_seconds;
    return boot_image(image, o);
}
