// quintaro-status's Secure Boot facts: the firmware's state and trust lists
// read from a variables directory laid out as efivarfs shows it, and the
// signatures of real signed images (the kit's EFI loader signed by sbsign
// with OVMF's test key, the "owner", and with a key of another vendor).
#include <gtest/gtest.h>

#include "installer/status/secure_boot_status.h"
#include "tests/support/scratch.h"

namespace {

const std::string global = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string db_name = "db-d719b2cb-3d3a-4596-a3bc-dad00e67656f";
const std::string mok_name = "MokListRT-605dab50-e046-4300-abb6-3dd810dd8b23";
const unsigned char x509_type[16] = {0xa1, 0x59, 0xc0, 0xa5, 0xe4, 0x94, 0xa7, 0x4a,
                                     0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72};
const unsigned char sha256_type[16] = {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40,
                                       0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};

void put_le32(std::string *s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        *s += static_cast<char>(v >> (8 * i));
}

// One EFI_SIGNATURE_LIST of the given type with these entries (owner GUID
// of zeros, then the data; all of one size).
std::string signature_list(const unsigned char *type, const std::vector<std::string> &entries)
{
    uint32_t entry_size = 16 + static_cast<uint32_t>(entries.empty() ? 0 : entries[0].size());
    std::string s(reinterpret_cast<const char *>(type), 16);
    put_le32(&s, 28 + entry_size * static_cast<uint32_t>(entries.size()));
    put_le32(&s, 0);
    put_le32(&s, entry_size);
    for (const std::string &e : entries)
        s += std::string(16, '\0') + e;
    return s;
}

void put_variable(const std::string &path, const std::string &data)
{
    std::string b = std::string("\x07\0\0\0", 4) + data;
    ASSERT_TRUE(write_file(path, b.data(), b.size())) << path;
}

std::string file_text(const std::string &path)
{
    std::vector<unsigned char> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The owner's key (OVMF's test key, which its snakeoil store trusts), another
// vendor's key, and the loader unsigned, signed by each.
class secure_boot_status : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new scratch_dir;
        const std::string &d = dir->path();
        ASSERT_TRUE(require_tool("sbsign") && require_tool("sbverify") && require_tool("openssl"));
        std::string out;
        ASSERT_EQ(
            run_command("openssl rsa -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin "
                        "pass:snakeoil -out " +
                            d +
                            "/owner.key && "
                            "openssl x509 -in /usr/share/ovmf/PkKek-1-snakeoil.pem -outform DER "
                            "-out " +
                            d +
                            "/owner.der && "
                            "openssl req -new -x509 -newkey rsa:2048 -nodes -days 30 -subj "
                            "/CN=Other\\ vendor -keyout " +
                            d + "/other.key -out " + d + "/other.pem && openssl x509 -in " + d +
                            "/other.pem -outform DER -out " + d + "/other.der && cp " +
                            shell_quote(KIT_EFI_IMAGE) + " " + d +
                            "/unsigned.efi && sbsign --key " + d +
                            "/owner.key --cert "
                            "/usr/share/ovmf/PkKek-1-snakeoil.pem --output " +
                            d + "/owner.efi " + d + "/unsigned.efi && sbsign --key " + d +
                            "/other.key --cert " + d + "/other.pem --output " + d + "/other.efi " +
                            d + "/unsigned.efi",
                        &out),
            0)
            << out;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    // A fresh variables directory: SecureBoot and SetupMode, db and
    // MokListRT holding the named certificates (none: no variable).
    std::string variables(int secure_boot, int setup_mode, const std::vector<std::string> &db,
                          const std::vector<std::string> &mok)
    {
        std::string v = dir->path() + "/vars" + std::to_string(++count);
        EXPECT_EQ(run_command("mkdir " + v), 0);
        put_variable(v + "/SecureBoot" + global, std::string(1, static_cast<char>(secure_boot)));
        put_variable(v + "/SetupMode" + global, std::string(1, static_cast<char>(setup_mode)));
        auto list = [&](const std::vector<std::string> &names) {
            std::string data = signature_list(sha256_type, {std::string(32, 'h')});
            for (const std::string &n : names)
                data += signature_list(x509_type, {file_text(dir->path() + "/" + n + ".der")});
            return data;
        };
        if (!db.empty())
            put_variable(v + "/" + db_name, list(db));
        if (!mok.empty())
            put_variable(v + "/" + mok_name, list(mok));
        return v;
    }
    std::string efi(const char *name) { return dir->path() + "/" + name + ".efi"; }

    static scratch_dir *dir;
    int count = 0;
};
scratch_dir *secure_boot_status::dir;

TEST_F(secure_boot_status, lists_yield_their_certificates_and_stop_at_a_broken_one)
{
    std::string a(300, 'a'), b(300, 'b');
    std::string data = signature_list(sha256_type, {std::string(32, 'x'), std::string(32, 'y')}) +
                       signature_list(x509_type, {a}) + signature_list(x509_type, {b});
    EXPECT_EQ(signature_list_certificates(data), (std::vector<std::string>{a, b}));
    // A list whose size runs past the data, or is too small for its header.
    std::string cut = signature_list(x509_type, {a}) + signature_list(x509_type, {b});
    cut.resize(cut.size() - 1);
    EXPECT_EQ(signature_list_certificates(cut), (std::vector<std::string>{a}));
    std::string tiny = signature_list(x509_type, {a});
    tiny[16] = 8;
    tiny[17] = tiny[18] = tiny[19] = 0;
    EXPECT_TRUE(signature_list_certificates(tiny).empty());
    EXPECT_TRUE(signature_list_certificates("").empty());
}

TEST_F(secure_boot_status, state_comes_from_secure_boot_and_setup_mode)
{
    struct {
        int secure_boot, setup_mode;
        const char *line;
    } cases[] = {
        {1, 0, "Secure Boot: on (db: 1 certificates, Machine Owner Keys: 0)\n"},
        {0, 0, "Secure Boot: off (db: 1 certificates, Machine Owner Keys: 0)\n"},
        {0, 1, "Secure Boot: setup mode (db: 1 certificates, Machine Owner Keys: 0)\n"},
    };
    for (const auto &c : cases) {
        secure_boot_facts f;
        gather_secure_boot(variables(c.secure_boot, c.setup_mode, {"owner"}, {}).c_str(), true, "",
                           "", &f);
        std::string text;
        print_secure_boot_text(f, &text);
        EXPECT_EQ(text, c.line);
        EXPECT_TRUE(f.warnings.empty());
    }
    secure_boot_facts f;
    gather_secure_boot("/nonexistent", false, "", "", &f);
    std::string text;
    print_secure_boot_text(f, &text);
    EXPECT_EQ(text, "Secure Boot: cannot tell (this system was not started by UEFI firmware)\n");
    EXPECT_NE(secure_boot_json(f).find("\"state\":null"), std::string::npos);
}

TEST_F(secure_boot_status, signatures_are_judged_against_db_and_the_owner_keys)
{
    // Secure Boot on, the owner's key in db: the owner-signed loader is
    // trusted, a kernel of another vendor would be refused.
    secure_boot_facts f;
    gather_secure_boot(variables(1, 0, {"owner"}, {}).c_str(), true, efi("owner"), efi("other"),
                       &f);
    EXPECT_EQ(f.loader.trusted_by, "db");
    ASSERT_EQ(f.loader.signers.size(), 1u);
    EXPECT_NE(f.loader.signers[0].find("O=SnakeOil"), std::string::npos);
    EXPECT_EQ(f.kernel.signers, (std::vector<std::string>{"/CN=Other vendor"}));
    EXPECT_EQ(f.kernel.trusted_by, "");
    ASSERT_EQ(f.warnings.size(), 1u);
    EXPECT_EQ(f.warnings[0], "Secure Boot is on and would refuse the default entry's kernel " +
                                 efi("other") +
                                 " (not signed by a key of db or the Machine Owner Keys)");
    std::string text;
    print_secure_boot_text(f, &text);
    EXPECT_NE(text.find("default kernel signature: " + efi("other") +
                        " signed by /CN=Other vendor, trusted by neither db nor the Machine "
                        "Owner Keys\n"),
              std::string::npos)
        << text;
    std::string json = secure_boot_json(f);
    EXPECT_NE(json.find("\"state\":\"on\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"trusted_by\":\"db\""), std::string::npos) << json;

    // The other vendor's key enrolled as a Machine Owner Key; an unsigned
    // loader then is what would not start.
    secure_boot_facts m;
    gather_secure_boot(variables(1, 0, {"owner"}, {"other"}).c_str(), true, efi("unsigned"),
                       efi("other"), &m);
    EXPECT_EQ(m.kernel.trusted_by, "MokListRT");
    EXPECT_TRUE(m.loader.checked);
    EXPECT_TRUE(m.loader.signers.empty());
    ASSERT_EQ(m.warnings.size(), 1u);
    EXPECT_NE(m.warnings[0].find("is not signed by a key the firmware trusts"), std::string::npos);

    // Secure Boot off: the same facts, no warning.
    secure_boot_facts off;
    gather_secure_boot(variables(0, 0, {"owner"}, {}).c_str(), true, efi("unsigned"), efi("other"),
                       &off);
    EXPECT_TRUE(off.warnings.empty());
}

} // namespace
