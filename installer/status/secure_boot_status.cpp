// Secure Boot's state and the signatures of the EFI loader and the default
// kernel, judged against the certificates of db and MokListRT.
#include "installer/status/secure_boot_status.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "installer/efi/efi.h"
#include "installer/efi/programs.h"
#include "installer/efi/secure_boot.h"
#include "installer/io/byte_order.h"
#include "installer/io/io.h"
#include "installer/io/scratch_directory.h"
#include "installer/io/unique_fd.h"
#include "installer/status/json.h"
#include "installer/status/status.h"

namespace {

constexpr size_t largest_variable = 1u << 20;
// efivarfs names a file after the variable and its vendor GUID. global_guid goes with SecureBoot
// and SetupMode, db_guid with db and shim_guid with MokListRT; a wrong pairing would look like an
// absent variable.
constexpr const char global_guid[] = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char db_guid[] = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";
constexpr const char shim_guid[] = "605dab50-e046-4300-abb6-3dd810dd8b23";
// EFI_CERT_X509_GUID as it lies in memory.
constexpr unsigned char x509_type[16] = {0xa1, 0x59, 0xc0, 0xa5, 0xe4, 0x94, 0xa7, 0x4a,
                                         0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72};

// A variable's data without efivarfs's attribute word; none when absent.
std::optional<std::string> read_variable(const char *dir, const char *name, const char *guid)
{
    std::string path = std::string(dir) + "/" + name + "-" + guid;
    std::vector<unsigned char> bytes;
    // The first four bytes are the attributes. A file of exactly four bytes is a present variable
    // with empty data and gives an empty string, not nullopt; a failed read counts as absent.
    if (read_whole_file(path.c_str(), largest_variable, &bytes) != 0 || bytes.size() < 4)
        return std::nullopt;
    return std::string(bytes.begin() + 4, bytes.end());
}

bool variable_is_one(const char *dir, const char *name)
{
    std::optional<std::string> v = read_variable(dir, name, global_guid);
    // An absent variable, or one of another size, counts as not set, so a missing SetupMode does
    // not put the state into setup mode.
    return v && v->size() == 1 && (*v)[0] == 1;
}

std::string base64(const std::string &in)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        // Three bytes form a 24-bit number that is cut into four 6-bit digits. The single byte
        // 0x4d gives n = 0x4d0000, digits 19 and 16, and so "TQ==". Without the unsigned casts
        // bytes from 0x80 up would be sign-extended and spoil the bits above them.
        uint32_t n = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size())
            n |= static_cast<unsigned char>(in[i + 1]) << 8;
        if (i + 2 < in.size())
            n |= static_cast<unsigned char>(in[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? digits[n & 63] : '=';
        // A line is 64 digits and its newline, 65 characters. The size grows by 4 a round, so it
        // meets 64 after 48 input bytes, then 65 + 64 = 129 after 96, and 129 % 65 is 64 again.
        if (out.size() % 65 == 64)
            out += '\n';
    }
    return out;
}

std::string pem_certificate(const std::string &der)
{
    std::string body = base64(der);
    // A length that is a multiple of 48 bytes already ended in a newline; the others need one, or
    // the END line would be glued to the last digits.
    if (!body.empty() && body.back() != '\n')
        body += '\n';
    return "-----BEGIN CERTIFICATE-----\n" + body + "-----END CERTIFICATE-----\n";
}

// The certificates as PEM files in a private temporary directory, removed
// with them.
class certificate_files {
public:
    // The certificate as a PEM file; empty when it cannot be written.
    std::string add(const std::string &der)
    {
        if (!dir_.valid())
            return "";
        // The counter moves on even when the file cannot be made, so a name is not tried twice.
        std::string path = dir_.file(std::to_string(count_++) + ".pem");
        // O_EXCL makes the open fail on a name that exists already instead of writing into that
        // file, and mode 0600 keeps the file to its owner.
        unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid())
            return "";
        std::string pem = pem_certificate(der);
        if (write_all(fd.get(), pem.data(), pem.size()) != 0)
            return "";
        return path;
    }

private:
    scratch_directory dir_{"quintaro-status"};
    int count_ = 0;
};

// A certificate that could not be written stays in its list as an empty path. The list sizes
// therefore count the certificates found in the variables, and verified_by skips the empty paths.
struct trust_lists {
    std::vector<std::string> db, mok; // PEM files
};

// Whether one of the certificates verifies the file's signature.
bool verified_by(const std::string &file, const std::vector<std::string> &certificates)
{
    // A missing sbverify gives the same answer as no match, so judge_file asks image_signers first
    // and stops when that has no result.
    std::optional<std::string> sbverify = find_tool("sbverify");
    if (!sbverify)
        return false;
    for (const std::string &cert : certificates) {
        // The tool's output is collected but not read: its exit status alone decides.
        std::string out;
        if (!cert.empty() && run_tool(*sbverify, {"sbverify", "--cert", cert, file}, &out) == 0)
            return true;
    }
    return false;
}

// The fields are read together afterwards. An empty file means nothing to judge; checked false
// means the signers could not be read and problem says why; checked with no signers means
// unsigned; signers with an empty trusted_by means that no certificate of either list matched.
void judge_file(const std::string &file, const trust_lists &trust, signature_facts *s)
{
    s->file = file;
    if (file.empty())
        return;
    std::optional<std::vector<std::string>> signers = image_signers(file, &s->problem);
    if (!signers)
        return;
    s->checked = true;
    s->signers = *signers;
    if (s->signers.empty())
        return;
    // db is asked first, so an image that both lists accept is reported as trusted by db.
    if (verified_by(file, trust.db))
        s->trusted_by = "db";
    else if (verified_by(file, trust.mok))
        s->trusted_by = "MokListRT";
}

std::string signers_text(const std::vector<std::string> &signers)
{
    std::string text;
    for (size_t i = 0; i < signers.size(); ++i)
        text += (i ? "; " : "") + shown(signers[i]);
    return text;
}

std::string signature_text(const signature_facts &s)
{
    // This test has to come first: an unchecked file has no signers either and would otherwise be
    // called unsigned.
    if (!s.checked)
        return "cannot tell (" + s.problem + ")";
    if (s.signers.empty())
        return shown(s.file) + " is not signed";
    std::string text = shown(s.file) + " signed by " + signers_text(s.signers);
    text += s.trusted_by.empty() ? ", trusted by neither db nor the Machine Owner Keys"
                                 : ", trusted by " + s.trusted_by;
    return text;
}

const char *state_name(secure_boot_state s)
{
    switch (s) {
    case SB_OFF: return "off";
    case SB_ON: return "on";
    case SB_SETUP_MODE: return "setup mode";
    default: return "unknown";
    }
}

// Appends "NAME":VALUE and the comma after it (each piece appended on
// its own: g++ 12 at -O3 warns falsely of a literal joined to a string).
void json_field(std::string *o, const char *name, const std::string &value)
{
    // The value goes in as it is, so strings must already be quoted by json_quote, and numbers,
    // lists and null are passed plain. Because of the trailing comma an object's last member is
    // appended by hand, as in signature_json and secure_boot_json.
    o->append(json_quote(name)).append(":").append(value).append(",");
}

std::string json_list(const std::vector<std::string> &items)
{
    std::string o("[");
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            o += ',';
        o += json_quote(items[i]);
    }
    return o + ']';
}

std::string signature_json(const signature_facts &s)
{
    // null stands for no file to judge; a file whose signers could not be read still gets an
    // object, with checked false and the problem.
    if (s.file.empty())
        return "null";
    std::string o("{");
    json_field(&o, "file", json_quote(s.file));
    json_field(&o, "checked", s.checked ? "true" : "false");
    json_field(&o, "problem", s.checked ? std::string("null") : json_quote(s.problem));
    json_field(&o, "signers", json_list(s.signers));
    // null here covers unchecked, unsigned and untrusted files alike; a reader of the JSON tells
    // them apart by "checked" and "signers".
    o.append(json_quote("trusted_by"))
        .append(":")
        .append(s.trusted_by.empty() ? std::string("null") : json_quote(s.trusted_by));
    return o + '}';
}

} // namespace

std::vector<std::string> signature_list_certificates(const std::string &data)
{
    std::vector<std::string> certs;
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    size_t at = 0, size = data.size();
    // A list starts with 28 bytes: a 16-byte type and then the list, header and entry sizes as
    // 32-bit little-endian numbers. at stays within size, so the subtraction cannot wrap.
    while (size - at >= 28) {
        uint32_t list_size = get_le32(p + at + 16), header_size = get_le32(p + at + 20),
                 entry_size = get_le32(p + at + 24);
        // The sizes come from the variable and are checked before use. A list of at least 28 bytes
        // makes the loop advance and keeps list_size - 28 from wrapping, and the second test keeps
        // end within the data. A bad list ends the parse, and the certificates found before it are
        // returned.
        if (list_size < 28 || list_size > size - at || header_size > list_size - 28)
            break;
        bool x509 = memcmp(p + at, x509_type, 16) == 0;
        size_t first = at + 28 + header_size, end = at + list_size;
        // An entry is a 16-byte owner GUID and then the certificate. With at 0, list size 828, no
        // header and entry size 800, the one entry starts at 28 and its certificate is the 784
        // bytes from 44. An entry size above 16 also keeps the inner loop moving; a remainder
        // shorter than an entry is dropped.
        if (x509 && entry_size > 16) {
            for (size_t e = first; entry_size <= end - e; e += entry_size)
                certs.emplace_back(data, e + 16, entry_size - 16);
        }
        // Lists of other types, such as hashes, are stepped over whole.
        at = end;
    }
    return certs;
}

void gather_secure_boot(const char *variables_dir, bool uefi, const std::string &loader_file,
                        const std::string &kernel_file, secure_boot_facts *f)
{
    trust_lists trust;
    // This has to outlive both judge_file calls: trust holds paths into its directory, which is
    // removed with it.
    certificate_files files;
    // The two unknown cases leave f->state as it came in and both trust lists empty. The files are
    // still examined below, so their signers can be named, but trusted_by stays empty.
    if (!uefi) {
        f->unknown_why = "this system was not started by UEFI firmware";
    } else if (!read_variable(variables_dir, "SecureBoot", global_guid)) {
        f->unknown_why = "the firmware has no SecureBoot variable";
    } else {
        // Setup mode is tested first and outranks SecureBoot; with neither variable at 1 the state
        // is off.
        f->state = variable_is_one(variables_dir, "SetupMode")    ? SB_SETUP_MODE
                   : variable_is_one(variables_dir, "SecureBoot") ? SB_ON
                                                                  : SB_OFF;
        // A missing db counts as an empty one. The certificates come back as copies, so the loop
        // does not depend on the temporary string they were parsed from.
        for (const std::string &der :
             signature_list_certificates(read_variable(variables_dir, "db", db_guid).value_or("")))
            trust.db.push_back(files.add(der));
        for (const std::string &der : signature_list_certificates(
                 read_variable(variables_dir, "MokListRT", shim_guid).value_or("")))
            trust.mok.push_back(files.add(der));
        f->db_certificates = static_cast<int>(trust.db.size());
        f->mok_certificates = static_cast<int>(trust.mok.size());
    }
    judge_file(loader_file, trust, &f->loader);
    judge_file(kernel_file, trust, &f->kernel);
    if (f->state != SB_ON)
        return;
    // checked is required so that a file whose signers could not be read does not raise a false
    // alarm; an unsigned file does pass this test, since its trusted_by is empty.
    if (!loader_file.empty() && f->loader.checked && f->loader.trusted_by.empty())
        f->warnings.push_back("Secure Boot is on and the EFI loader " + loader_file +
                              " is not signed by a key the firmware trusts: it will not start");
    if (!kernel_file.empty() && f->kernel.checked && f->kernel.trusted_by.empty())
        f->warnings.push_back("Secure Boot is on and would refuse the default entry's kernel " +
                              kernel_file +
                              " (not signed by a key of db or the Machine Owner Keys)");
}

void print_secure_boot_text(const secure_boot_facts &f, std::string *out)
{
    *out += "Secure Boot: ";
    if (f.state == SB_UNKNOWN)
        *out += "cannot tell (" + f.unknown_why + ")";
    else
        *out += std::string(state_name(f.state)) + " (db: " + std::to_string(f.db_certificates) +
                " certificates, Machine Owner Keys: " + std::to_string(f.mok_certificates) + ")";
    *out += '\n';
    // Without sbverify the signatures are worth a word only while Secure
    // Boot is on.
    auto shows = [&](const signature_facts &s) {
        return !s.file.empty() && (s.checked || f.state == SB_ON);
    };
    if (shows(f.loader))
        *out += "EFI loader signature: " + signature_text(f.loader) + "\n";
    if (shows(f.kernel))
        *out += "default kernel signature: " + signature_text(f.kernel) + "\n";
    for (const std::string &w : f.warnings)
        *out += "warning: " + shown(w) + "\n";
}

std::string secure_boot_json(const secure_boot_facts &f)
{
    std::string o("{");
    // Exactly one of "state" and "unknown" is null, depending on whether the state could be told.
    json_field(&o, "state",
               f.state == SB_UNKNOWN ? std::string("null") : json_quote(state_name(f.state)));
    json_field(&o, "unknown",
               f.state == SB_UNKNOWN ? json_quote(f.unknown_why) : std::string("null"));
    json_field(&o, "db_certificates", std::to_string(f.db_certificates));
    json_field(&o, "mok_certificates", std::to_string(f.mok_certificates));
    json_field(&o, "loader", signature_json(f.loader));
    json_field(&o, "default_kernel", signature_json(f.kernel));
    o.append(json_quote("warnings")).append(":").append(json_list(f.warnings));
    return o + '}';
}

namespace {

// The mount point of the file system directory is on: its highest
// ancestor on the same device.
std::string mount_root(const std::string &directory)
{
    char resolved[PATH_MAX];
    struct stat st;
    // Symbolic links are resolved first, so that cutting off the last component gives the real
    // parent. A failure gives an empty string, on which the caller names no kernel.
    if (!realpath(directory.c_str(), resolved) || stat(resolved, &st) != 0)
        return "";
    std::string path = resolved;
    while (path != "/") {
        size_t slash = path.rfind('/');
        // The parent of "/boot" is "/", which the plain substr would turn into an empty string.
        std::string parent = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
        struct stat up;
        // With a file system mounted on /boot, "/boot/loader" climbs to "/boot" and stops there,
        // because "/" is on another device.
        if (stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev)
            break;
        path = parent;
    }
    return path;
}

} // namespace

void gather_installed_secure_boot(const status_facts &installation, secure_boot_facts *f)
{
    const efi_status_facts &efi = installation.efi;
    // An image that is absent, unreadable or not of the expected kind leaves the name empty, and
    // the loader's signature is then not judged.
    std::string loader =
        efi.present && efi.not_read.empty() && efi.image_kind == EFI_IMAGE_OK ? efi.file : "";
    std::string kernel;
    const entries_facts &e = installation.entries;
    if (e.default_pos >= 0 && static_cast<size_t>(e.default_pos) < e.shown.size()) {
        const std::string &path = e.shown[static_cast<size_t>(e.default_pos)].kernel;
        std::string root = mount_root(installation.directory);
        // The entry's kernel path starts at its file system's root, so the mount point goes in
        // front: "/boot" and "/vmlinuz" give "/boot/vmlinuz". A root of "/" adds nothing, which
        // avoids a double slash.
        if (!path.empty() && !root.empty())
            kernel = (root == "/" ? "" : root) + path;
    }
    gather_secure_boot(efivars_dir, efi.uefi, loader, kernel, f);
    // The state is set by the call above, so this test has to follow it. Either an editor switched
    // off or a password is enough to drop the warning, as is an empty menu.
    if (f->state == SB_ON && !e.shown.empty() && !e.editor_off && !e.editor_password)
        f->warnings.push_back("Secure Boot is on, but anyone at the keyboard can edit a kernel's "
                              "command line at the menu (init=/bin/sh): put \"editor no\" or an "
                              "editor password (quintaro --editor-password) into loader.conf");
}
