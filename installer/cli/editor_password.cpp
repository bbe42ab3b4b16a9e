// The editor password in loader.conf: read from the terminal (twice,
// without echo) or one line of standard input, hashed with PBKDF2-HMAC-
// SHA256 and a random salt, and written into loader.conf atomically. The
// file and its directory must be writable by root only, or the password
// would protect nothing.
#include "installer/cli/editor_password.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "installer/cli/cli.h"
#include "installer/io/io.h"
#include "installer/io/unique_fd.h"

extern "C" {
#include "images/loader/core/password.h"
}

namespace {

// Sets, replaces or removes the editor-password line of a loader.conf. editor_password_main checks
// the place, reads the old text, obtains and checks the password, builds the salted hash form and
// swaps in the new file; a failure in any step before the swap leaves the old file as it was. An
// empty password travels as an empty form, which makes with_editor_password drop the old line
// without adding one. Most helpers print their own message and return 0 or 1, so the caller just
// stops at the first nonzero result.
constexpr unsigned iterations = 100000;
constexpr size_t salt_bytes = 16;
constexpr size_t longest_password = 64; // what the loader's prompt takes
constexpr size_t largest_conf = 16384;  // what the loader reads

// Call it while errno still holds the failed call's error. It returns 1 so that callers can report
// and leave in one statement.
int fail(const std::string &what)
{
    fprintf(stderr, "%s: %s: %s\n", program_name, what.c_str(), strerror(errno));
    return 1;
}

// Echo off on the terminal while it lives.
class quiet_terminal {
public:
    explicit quiet_terminal(int fd) : fd_(fd)
    {
        if (tcgetattr(fd, &saved_) == 0) {
            // Just ECHO is cleared, so the terminal's line editing keeps working. TCSAFLUSH also
            // discards input typed before the prompt, which would otherwise become part of the
            // password. If either call fails, active_ stays false and the destructor leaves the
            // terminal alone.
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~quiet_terminal()
    {
        if (active_)
            tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    // A copy would restore the terminal a second time, possibly while another object still needs
    // echo off.
    quiet_terminal(const quiet_terminal &) = delete;
    quiet_terminal &operator=(const quiet_terminal &) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// One line from fd without its newline; false at the end of input.
bool read_line(int fd, std::string *line)
{
    line->clear();
    char c;
    for (;;) {
        // One byte at a time, so nothing after the newline is consumed and the second prompt can
        // still read it.
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // A last line without a newline still counts: "abc" and then the end gives true. A blank
        // line also gives true, with an empty string, which sets it apart from input that has
        // ended.
        if (n <= 0)
            return !line->empty();
        if (c == '\n')
            return true;
        *line += c;
    }
}

bool ask(const char *prompt, std::string *answer)
{
    fputs(prompt, stderr);
    fflush(stderr);
    quiet_terminal quiet(0);
    bool got = read_line(0, answer);
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    fputc('\n', stderr);
    return got;
}

// The password: asked twice on a terminal, else one line of input.
int read_password(std::string *password)
{
    if (!isatty(0)) {
        if (!read_line(0, password) && !password->empty())
            return fail("standard input");
        return 0;
    }
    std::string again;
    if (!ask("New editor password (empty: none): ", password) || !ask("The same again: ", &again)) {
        fprintf(stderr, "%s: no password read\n", program_name);
        return 1;
    }
    if (*password != again) {
        fprintf(stderr, "%s: the two passwords differ; nothing changed\n", program_name);
        return 1;
    }
    return 0;
}

// Accepts 0 to 64 characters from 0x20 to 0x7e; the empty password passes because it means
// removal. The loop variable is unsigned so that bytes from 0x80 up compare as large values, not
// negative ones. A carriage return left by a CRLF line is refused too.
int check_password(const std::string &p)
{
    if (p.size() > longest_password) {
        fprintf(stderr, "%s: the password is longer than the %zu characters the menu takes\n",
                program_name, longest_password);
        return 1;
    }
    for (unsigned char c : p) {
        if (c < 0x20 || c >= 0x7f) {
            fprintf(stderr,
                    "%s: the password may hold printable ASCII characters only (the menu's "
                    "keyboard has no others)\n",
                    program_name);
            return 1;
        }
    }
    return 0;
}

// The file and its directory: root's, and writable by no one else.
int check_place(const std::string &path, const std::string &dir, struct stat *file, bool *exists)
{
    struct stat d;
    if (stat(dir.c_str(), &d) != 0)
        return fail(dir);
    *exists = lstat(path.c_str(), file) == 0;
    // A missing file is fine, as it will be created; any other lstat error stops the run.
    if (!*exists && errno != ENOENT)
        return fail(path);
    // lstat does not follow links, so a symbolic link is refused here. The later rename would
    // replace the link itself and leave its target unchanged.
    if (*exists && !S_ISREG(file->st_mode)) {
        fprintf(stderr, "%s: %s is not a regular file\n", program_name, path.c_str());
        return 1;
    }
    // The directory counts as much as the file, because whoever can write to it can put another
    // loader.conf in place. For a missing file the second pair is skipped, since its status was
    // never filled in.
    for (const auto &[what, st] : {std::pair{&dir, &d}, std::pair{&path, file}}) {
        if (st == file && !*exists)
            continue;
        if (st->st_uid != 0 || (st->st_mode & (S_IWGRP | S_IWOTH))) {
            fprintf(stderr,
                    "%s: %s can be written by others than root; the password would protect "
                    "nothing there; nothing changed\n",
                    program_name, what->c_str());
            return 1;
        }
    }
    return 0;
}

int read_text(const std::string &path, std::string *text)
{
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file counts as an empty text, matching what check_place allows.
    if (!fd.valid())
        return errno == ENOENT ? 0 : fail(path);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(path);
        text->append(buf, static_cast<size_t>(n));
        // Checked after each piece, so a file of exactly 16384 bytes passes and an oversized one
        // is dropped without being read whole.
        if (text->size() > largest_conf) {
            fprintf(stderr, "%s: %s is larger than the %zu bytes the loader reads\n", program_name,
                    path.c_str(), largest_conf);
            return 1;
        }
    }
    return 0;
}

// Replaces path by text: a temporary file beside it, synced, renamed.
int replace_file(const std::string &path, const std::string &dir, const std::string &text,
                 mode_t mode)
{
    // Beside the target, hence on the same file system, which rename needs to replace it in one
    // step.
    std::string tmp = path + ".quintaro-new";
    // Clears a leftover of an earlier run; O_EXCL below would otherwise refuse the name.
    unlink(tmp.c_str());
    unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid())
        return fail(tmp);
    // fchmod sets the exact mode, since the umask may have cut the one given to open. The data is
    // synced before the rename, so that a crash cannot leave the final name on a file whose
    // contents never reached the disk.
    if (fchmod(fd.get(), mode) != 0 || write_all(fd.get(), text.data(), text.size()) != 0 ||
        fsync(fd.get()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may change errno, which fail is about to print.
        int saved = errno;
        unlink(tmp.c_str());
        errno = saved;
        return fail(path);
    }
    // Syncing the directory makes the rename itself durable. Its result is ignored, because the
    // new file is already in place.
    unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.valid())
        fsync(d.get());
    return 0;
}

// High half first: the byte 0xa7 becomes "a7", so n bytes give 2n digits.
std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The key must end at a blank, a tab, a carriage return or the line's end, so "editor-password-x"
// does not match. Leading blanks are allowed, while "#editor-password" is left alone. The npos
// test comes first because compare throws on a start past the end.
bool is_password_line(const std::string &line)
{
    size_t at = line.find_first_not_of(" \t");
    static const std::string key = "editor-password";
    return at != std::string::npos && line.compare(at, key.size(), key) == 0 &&
           (line.size() == at + key.size() || line[at + key.size()] == ' ' ||
            line[at + key.size()] == '\t' || line[at + key.size()] == '\r');
}

} // namespace

// A fresh salt on each call makes the same password give a different form every time. The same
// rounds value goes into the hash and the text, which must agree for the hash to be recomputed. An
// empty result means that getrandom failed.
std::string editor_password_form(const std::string &password, unsigned rounds)
{
    unsigned char salt[salt_bytes], hash[PASSWORD_HASH_BYTES];
    if (getrandom(salt, sizeof salt, 0) != static_cast<ssize_t>(sizeof salt))
        return "";
    password_pbkdf2(reinterpret_cast<const uint8_t *>(password.data()),
                    static_cast<uint32_t>(password.size()), salt, sizeof salt, rounds, hash);
    return "pbkdf2-sha256$" + std::to_string(rounds) + "$" + hex(salt, sizeof salt) + "$" +
           hex(hash, sizeof hash);
}

// Drops every password line, so duplicates vanish, and appends the new one last. Each kept line
// gets a newline, even a last one that had none: "a\neditor-password x\nb" with form F becomes
// "a\nb\neditor-password F\n".
std::string with_editor_password(const std::string &text, const std::string &form)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!is_password_line(line))
            out += line + "\n";
    }
    if (!form.empty())
        out += "editor-password " + form + "\n";
    return out;
}

int editor_password_main(int argc, char **argv)
{
    // parse_command_line is not called on this path, so the name for messages is set here.
    program_name = "quintaro";
    if (argc != 3 || strcmp(argv[1], "--editor-password") != 0 || !argv[2][0]) {
        fprintf(stderr, "Usage: %s --editor-password LOADER_CONF\n", program_name);
        return 64;
    }
    std::string path = argv[2];
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name != "loader.conf") {
        fprintf(stderr, "%s: %s is not a loader.conf\n", program_name, path.c_str());
        return 1;
    }
    // The directory keeps its slash: "/boot/loader.conf" gives "/boot/", and a bare "loader.conf"
    // gives ".".
    std::string dir = path.size() > name.size() ? path.substr(0, path.size() - name.size()) : ".";
    struct stat st;
    bool exists = false;
    std::string text, password;
    // The order matters: an unsuitable file is refused before anyone is asked to type a password.
    if (check_place(path, dir, &st, &exists) != 0 || read_text(path, &text) != 0 ||
        read_password(&password) != 0 || check_password(password) != 0)
        return 1;
    std::string form = password.empty() ? "" : editor_password_form(password, iterations);
    // An empty form is normal for an empty password; with a password given it can only mean
    // failure.
    if (!password.empty() && form.empty())
        return fail("getrandom");
    // An existing file keeps its permissions within 0755, so 0600 stays 0600 and special bits are
    // dropped.
    mode_t mode = exists ? (st.st_mode & 0755) : 0644;
    if (replace_file(path, dir, with_editor_password(text, form), mode) != 0)
        return 1;
    printf(password.empty() ? "editor password removed from %s\n" : "editor password set in %s\n",
           path.c_str());
    return 0;
}
