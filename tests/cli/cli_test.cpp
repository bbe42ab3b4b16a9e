#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/cli/cli.h"
#include "tests/support/scratch.h"

namespace {

struct run_result {
    int status = -1; // exit status, -1 when not exited normally
    std::string out;
    std::string err;
};

// Runs the real binary as argv0 with args, in the C locale and with no
// other environment (the scanner's messages are locale-dependent).
run_result run_quintaro(const std::vector<std::string> &args, const char *argv0 = "quintaro")
{
    run_result r;
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(argv0));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        char *envp[] = {const_cast<char *>("LC_ALL=C"), nullptr};
        execve(QUINTARO_BIN, argv.data(), envp);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    r.err = read_all(err_pipe[0]);
    r.out = read_all(out_pipe[0]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int wstatus;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    return r;
}

const std::string usage =
    "Usage: quintaro [options] directory\n"
    "  --device         Force use of a specific block device (experts only)\n"
    "  --install    -i  Install over the current bootsector\n"
    "  --update     -U  Update a previous installation\n"
    "  --zip        -z  Force zipdrive geometry (-H 64 -S 32)\n"
    "  --sectors=#  -S  Force the number of sectors per track\n"
    "  --heads=#    -H  Force number of heads\n"
    "  --stupid     -s  Slow, safe and stupid mode\n"
    "  --raid       -r  Fall back to the next device on boot failure\n"
    "  --once=...   -o  Execute a command once upon boot\n"
    "  --clear-once -O  Clear the boot-once command\n"
    "  --reset-adv      Reset auxilliary data\n"
    "  --menu-save= -M  Set the label to select as default on the next boot\n";

std::string unknown(char c)
{
    return std::string("quintaro: Unknown option: -") + c + "\n" + usage;
}

std::string sectors_msg(const char *value)
{
    return std::string("quintaro: invalid number of sectors: ") + value + " (must be 1-63)\n";
}

std::string heads_msg(const char *value)
{
    return std::string("quintaro: invalid number of heads: ") + value + " (must be 1-256)\n";
}

struct cli_case {
    std::vector<std::string> args;
    std::string err;
    int status;
};

} // namespace

// Every path that ends in parsing or in the usage check: exact standard
// error (nothing on standard output) and exit status.
TEST(Cli, MessagesAndStatuses)
{
    const std::string version = "quintaro 1.0 (TARVOKEN boot loader kit)\n";
    const cli_case cases[] = {
        // Nothing to do, or nowhere to do it.
        {{}, usage, 64},
        {{"-i", "-S", "18"}, usage, 64},
        {{"/nonexistent"}, usage, 64},
        {{"-f", "-t", "7", "/nonexistent"}, usage, 64},
        {{"--", "-i"}, usage, 64},
        {{"-i", "/nonexistent", "/other"}, usage, 64},
        {{"-d", "/nonexistent", "-i", "/other"}, usage, 64},
        // Accepted but refused before anything is opened.
        {{"-i", "-m", "/nonexistent"}, usage, 64},
        {{"--update", "--active", "/nonexistent"}, usage, 64},
        {{"--mbr", "--once=x", "/nonexistent"}, usage, 64},
        // Help and version win over anything after them.
        {{"--help"}, usage, 0},
        {{"-h", "-S", "0", "--bogus", "a", "b"}, usage, 0},
        {{"/nonexistent", "--hel", "-m"}, usage, 0},
        {{"-v"}, version, 0},
        {{"--version", "-q", "-H", "999", "a", "b", "c"}, version, 0},
        {{"-v", "-h"}, version, 0},
        // ...but not over an error before them.
        {{"-S", "0", "--help"}, sectors_msg("0"), 64},
        {{"-q", "--version"}, "quintaro: invalid option -- 'q'\n" + unknown('q'), 64},
        // Number ranges, bases and the cut to 32 bits.
        {{"-S", "64", "-i", "/nonexistent"}, sectors_msg("64"), 64},
        {{"-S", "0100", "-i", "/nonexistent"}, sectors_msg("64"), 64},
        {{"-S", "0x40", "-i", "/nonexistent"}, sectors_msg("64"), 64},
        {{"-S", "abc", "-i", "/nonexistent"}, sectors_msg("0"), 64},
        {{"--sectors=-1", "-i", "/nonexistent"}, sectors_msg("4294967295"), 64},
        {{"-S", "4294967360", "-i", "/nonexistent"}, sectors_msg("64"), 64},
        {{"-H", "0", "-i", "/nonexistent"}, heads_msg("0"), 64},
        {{"--heads", "257", "-i", "/nonexistent"}, heads_msg("257"), 64},
        {{"-H257", "-S0"}, heads_msg("257"), 64},
        // The scanner's own diagnostics, then ours with its optopt.
        {{"-q", "/nonexistent"}, "quintaro: invalid option -- 'q'\n" + unknown('q'), 64},
        {{"--bogus", "/nonexistent"},
         "quintaro: unrecognized option '--bogus'\n" + unknown('\0'),
         64},
        {{"--d", "/nonexistent", "-i"},
         "quintaro: option '--d' is ambiguous; possibilities: '--directory' '--device'\n" +
             unknown('\0'),
         64},
        {{"-i", "/nonexistent", "-S"},
         "quintaro: option requires an argument -- 'S'\n" + unknown('S'),
         64},
        {{"-i", "/nonexistent", "--device"},
         "quintaro: option '--device' requires an argument\n" + unknown('\3'),
         64},
        {{"--force=yes", "-i", "/nonexistent"},
         "quintaro: option '--force' doesn't allow an argument\n" + unknown('f'),
         64},
    };
    for (const cli_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " " + a;
        SCOPED_TRACE("quintaro" + shown);
        run_result r = run_quintaro(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }

    // The first argument is the message prefix exactly as given, path and all.
    run_result r = run_quintaro({"-S", "0"}, "./sbin/quintaro");
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "./sbin/quintaro: invalid number of sectors: 0 (must be 1-63)\n");
    r = run_quintaro({"-h"}, "./sbin/quintaro");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Usage: ./sbin/quintaro" + usage.substr(usage.find(" [options]")));
}

// Command lines that get past the usage check start a driver: on a
// directory that does not exist it fails with status 1, and no usage text.
TEST(Cli, DriverRunsForAnAction)
{
    const std::vector<std::string> cases[] = {
        {"-i", "/nonexistent"},
        {"/nonexistent", "--update"},
        {"--zip", "--raid", "-S", "18xyz", "-t", "5", "-f", "-u", "/nonexistent"},
        {"--once=", "/nonexistent"},
        {"/nonexistent", "--reset-adv"},
        {"--menu-save=default", "/nonexistent"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += " " + a;
        SCOPED_TRACE("quintaro" + shown);
        run_result r = run_quintaro(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
        EXPECT_NE(r.err, "");
    }
}

namespace {

std::string text_or_none(const char *text)
{
    // A std::string first: g++ 12 at -O3 reports a false -Wrestrict inside libstdc++ for a literal + a temporary std::string.
    return text ? std::string("'") + text + "'" : "-";
}

// The option record and main's choice as one line of text.
std::string describe_parse()
{
    const install_options_record &o = install_options;
    static const char *const drivers[] = {"usage", "install", "adv-only"};
    return "S=" + std::to_string(o.sectors) + " H=" + std::to_string(o.heads) +
           " raid=" + std::to_string(o.raid_mode) + " stupid=" + std::to_string(o.stupid) +
           " reset=" + std::to_string(o.reset_adv) + " once=" + text_or_none(o.once_command) +
           " mode=" + std::to_string(o.install_mode) + " dir=" + text_or_none(o.directory) +
           " dev=" + text_or_none(o.device) + " t=" + std::to_string(o.offset) +
           " menu=" + text_or_none(o.menu_save) + " f=" + std::to_string(o.force) +
           " m=" + std::to_string(o.mbr) + " a=" + std::to_string(o.active) + " -> " +
           drivers[choose_driver()];
}

// Parses args in a child process (the record and the scanner are
// process-wide and parsed once) and returns its description.
std::string parse_in_child(const std::vector<std::string> &args)
{
    child_result r = run_in_child([&args] {
        std::vector<std::string> words = args;
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>("quintaro"));
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        parse_command_line(static_cast<int>(argv.size() - 1), argv.data());
        return describe_parse();
    });
    if (r.exit_status != 0)
        return "parse ended the process: status " + std::to_string(r.exit_status);
    return r.report;
}

const char base[] = "raid=0 stupid=0 reset=0";

} // namespace

// What parsing stores, option by option, and which driver main picks.
TEST(Cli, OptionRecordAndDriverChoice)
{
    struct record_case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"/x"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=-1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> usage"},
        // Later options overwrite earlier ones in the same field.
        {{"-z", "-S", "18", "/x", "-i"},
         std::string("S=18 H=64 ") + base +
             " once=- mode=0 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"-S", "18", "-z", "-U", "/x"},
         std::string("S=32 H=64 ") + base +
             " once=- mode=1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"-i", "-U", "/x"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"-U", "-i", "/x"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=0 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"-u", "/x"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        // Limits, bases, trailing characters and the 32-bit cut.
        {{"-S", "0x3f", "-H", "256", "-i", "/x"},
         std::string("S=63 H=256 ") + base +
             " once=- mode=0 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"-S", "18abc", "-H", "010", "-i", "/x"},
         std::string("S=18 H=8 ") + base +
             " once=- mode=0 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"-S", "4294967297", "-t", "-1", "-i", "/x"},
         std::string("S=1 H=0 ") + base +
             " once=- mode=0 dir='/x' dev=- t=4294967295 menu=- f=0 m=0 a=0 -> install"},
        // Abbreviations, flags and options after the directory.
        {{"/x", "--zip", "--raid", "--stu", "--device=/dev/null", "--up", "-f", "--offset", "0x10"},
         "S=32 H=64 raid=1 stupid=1 reset=0 once=- mode=1 dir='/x' dev='/dev/null' t=16 menu=- "
         "f=1 m=0 a=0 -> install"},
        {{"--directory", "/x", "-i"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=0 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> install"},
        {{"--", "-i"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=-1 dir='-i' dev=- t=0 menu=- f=0 m=0 a=0 -> usage"},
        // ADV options alone pick the ADV-only driver; with -i or -U the
        // install driver, which applies them too.
        {{"--once=", "/x"},
         std::string("S=0 H=0 ") + base +
             " once='' mode=-1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> adv-only"},
        {{"--once", "boot 2", "--clear-once", "/x"},
         std::string("S=0 H=0 ") + base +
             " once='' mode=-1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> adv-only"},
        {{"-O", "-o", "boot 2", "/x"},
         std::string("S=0 H=0 ") + base +
             " once='boot 2' mode=-1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 -> adv-only"},
        {{"--reset-adv", "/x"},
         "S=0 H=0 raid=0 stupid=0 reset=1 once=- mode=-1 dir='/x' dev=- t=0 menu=- f=0 m=0 a=0 "
         "-> adv-only"},
        {{"--menu-save=", "/x"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=-1 dir='/x' dev=- t=0 menu='' f=0 m=0 a=0 -> adv-only"},
        {{"-M", "linux", "-o", "x", "-i", "/x"},
         std::string("S=0 H=0 ") + base +
             " once='x' mode=0 dir='/x' dev=- t=0 menu='linux' f=0 m=0 a=0 -> install"},
        // Refused options are recorded, and main refuses them.
        {{"-m", "-a", "-i", "/x"},
         std::string("S=0 H=0 ") + base +
             " once=- mode=0 dir='/x' dev=- t=0 menu=- f=0 m=1 a=1 -> usage"},
    };
    for (const record_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += " " + a;
        SCOPED_TRACE("quintaro" + shown);
        EXPECT_EQ(parse_in_child(c.args), c.expected);
    }
}
