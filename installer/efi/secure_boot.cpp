// Signing the EFI loader with sbsign and listing an image's signers with
// sbverify, both run directly (never through a shell).
#include "installer/efi/secure_boot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/efi/efi.h"
#include "installer/efi/programs.h"
#include "installer/io/io.h"
#include "installer/io/scratch_directory.h"
#include "installer/io/unique_fd.h"

namespace {

int write_new_file(const std::string &path, const std::vector<unsigned char> &bytes)
{
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid())
        return -1;
    return write_all(fd.get(), bytes.data(), bytes.size());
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
    scratch_directory dir("quintaro");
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
