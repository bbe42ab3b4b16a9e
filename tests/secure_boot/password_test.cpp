// The editor password: SHA-256 and PBKDF2-HMAC-SHA256 of the loader's own
// code against published vectors, its stored form, the loader.conf keys,
// and quintaro --editor-password on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "installer/cli/editor_password.h"
#include "tests/support/scratch.h"

extern "C" {
#include "images/entries/entries.h"
#include "images/loader/core/password.h"
}

namespace {

// Lower-case hex with two digits a byte, the way the expected digests below are written. The zero
// padding matters: 0x0a must give "0a", or the string would come out shorter than 2 * n.
std::string hex(const uint8_t *p, size_t n)
{
    std::string s;
    // Two digits and the terminating zero that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string sha(const std::string &m)
{
    uint8_t out[32];
    password_sha256(reinterpret_cast<const uint8_t *>(m.data()), static_cast<uint32_t>(m.size()),
                    out);
    return hex(out, 32);
}

// The output is 32 bytes, one SHA-256 digest, so only the first block of a longer published key
// can be compared.
std::string pbkdf2(const std::string &p, const std::string &salt, uint32_t c)
{
    uint8_t out[32];
    password_pbkdf2(reinterpret_cast<const uint8_t *>(p.data()), static_cast<uint32_t>(p.size()),
                    reinterpret_cast<const uint8_t *>(salt.data()),
                    static_cast<uint32_t>(salt.size()), c, out);
    return hex(out, 32);
}

// Both strings go in with their lengths, so a trailing space or an empty password reaches the
// check as it is.
bool matches(const std::string &form, const std::string &typed)
{
    return password_matches(form.data(), static_cast<uint32_t>(form.size()), typed.data(),
                            static_cast<uint32_t>(typed.size()));
}

TEST(editor_password, hashes_match_published_vectors)
{
    // FIPS 180-4 examples: one block, two blocks, and a message whose
    // padding takes a block of its own.
    EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes, the 0x80 byte and the 8-byte length make 65, one more than a block of 64 holds, so
    // the padding spills into a second block.
    EXPECT_EQ(sha("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // No message bytes at all: the one block hashed is padding alone.
    EXPECT_EQ(sha(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // 1000000 is 15625 * 64, so the message ends on a block boundary and the padding fills a
    // further block.
    EXPECT_EQ(sha(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // RFC 7914's PBKDF2-HMAC-SHA256 vectors (first block), and a key longer
    // than HMAC's block, which is hashed first.
    EXPECT_EQ(pbkdf2("passwd", "salt", 1),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(pbkdf2("Password", "NaCl", 80000),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    // The salt starts with a zero byte, so its length of 16 is given explicitly; taken as a C
    // string it would be empty.
    EXPECT_EQ(
        pbkdf2(std::string(100, 'k'),
               std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
               1000),
        "240fa38d6056f4168389893fc329908a9b3de0507e544b3724348bbbea0e8858");
}

TEST(editor_password, stored_forms_are_checked_strictly)
{
    std::string form = editor_password_form("secret", 1000);
    // The parts are "pbkdf2-sha256$" (14), "1000" (4), "$", 16 bytes of salt in hex (32), "$" and
    // the 32-byte hash in hex (64), 116 characters together.
    ASSERT_EQ(form.size(), 14 + 4 + 1 + 32 + 1 + 64) << form;
    EXPECT_TRUE(matches(form, "secret"));
    EXPECT_FALSE(matches(form, "Secret"));
    EXPECT_FALSE(matches(form, "secret "));
    EXPECT_FALSE(matches(form, ""));
    EXPECT_NE(form, editor_password_form("secret", 1000)) << "the salt must differ each time";

    // Both are well-formed hex, which is enough here: password_form_valid judges the shape of a
    // form, not whether a password belongs to it. The rows set the least rounds at 1000 and need a
    // limit somewhere from 9999999 to 10000000.
    std::string salt(32, 'a'), hash(64, 'b');
    struct {
        std::string form;
        bool valid;
    } cases[] = {
        {"pbkdf2-sha256$1000$" + salt + "$" + hash, true},
        {"pbkdf2-sha256$9999999$" + salt + "$" + hash, true},
        {"pbkdf2-sha256$999$" + salt + "$" + hash, false},      // too few rounds
        {"pbkdf2-sha256$10000001$" + salt + "$" + hash, false}, // too many
        {"pbkdf2-sha256$$" + salt + "$" + hash, false},
        {"pbkdf2-sha1$1000$" + salt + "$" + hash, false},
        {"pbkdf2-sha256$1000$" + salt.substr(0, 16) + "$" + hash, true},  // salt of 8 bytes
        {"pbkdf2-sha256$1000$" + salt.substr(0, 14) + "$" + hash, false}, // of 7
        {"pbkdf2-sha256$1000$" + std::string(130, 'a') + "$" + hash, false},
        {"pbkdf2-sha256$1000$" + salt + "$" + hash.substr(1), false},
        {"pbkdf2-sha256$1000$" + salt + "$" + hash + "0", false},
        {"pbkdf2-sha256$1000$" + salt + "$" + std::string(63, 'b') + "B", false}, // upper case
        {"pbkdf2-sha256$1000$" + salt.substr(1) + "x$" + hash, false},
        {"!", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(password_form_valid(c.form.data(), static_cast<uint32_t>(c.form.size())), c.valid)
            << c.form;
        // A malformed form must also fail the comparison itself, so that a caller which skips the
        // validity check still gets a refusal.
        if (!c.valid) {
            EXPECT_FALSE(matches(c.form, "secret")) << c.form;
        }
    }
}

// Each row gives a text and the two fields expected from it. Of several valid "editor" lines the
// last one counts, and case does not matter in "No". Spaces around a password form are dropped. A
// form too long to store becomes "!", which the test above shows to be invalid, so it cannot pass
// for "no password set".
TEST(editor_password, loader_conf_keys)
{
    struct {
        std::string text;
        bool off;
        std::string password;
    } cases[] = {
        {"", false, ""},
        {"editor no\n", true, ""},
        {"editor No\neditor yes\n", false, ""},
        {"editor 0\n", true, ""},
        {"editor off\n", true, ""},
        {"editor false\n", true, ""},
        {"editor maybe\n", false, ""},           // ignored
        {"editor no\neditor maybe\n", true, ""}, // ignored, the earlier stays
        {"editor-password  pbkdf2-sha256$x \n", false, "pbkdf2-sha256$x"},
        {"editor-password " + std::string(300, 'a') + "\n", false, "!"}, // too long: locked
        {"timeout 3\neditor no\ndefault a*\n", true, ""},
    };
    for (const auto &c : cases) {
        // A new conf for each row, given no values here: the row with the empty text relies on the
        // parser to fill in the defaults.
        loader_conf conf;
        loader_conf_parse(&conf, c.text.data(), static_cast<uint32_t>(c.text.size()));
        EXPECT_EQ(conf.editor_off, c.off) << c.text;
        EXPECT_EQ(conf.editor_password, c.password) << c.text;
    }
    // The last row's text again, now to see that the lines before and after "editor no" still take
    // effect.
    loader_conf conf;
    std::string text = "timeout 3\neditor no\ndefault a*\n";
    loader_conf_parse(&conf, text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_EQ(conf.timeout, 3);
    EXPECT_STREQ(conf.default_pattern, "a*");
}

std::string file_text(const std::string &path)
{
    std::vector<unsigned char> b = read_file(path);
    return std::string(b.begin(), b.end());
}

// The form on the editor-password line of text, or empty.
std::string form_in(const std::string &text)
{
    // The key and its space are 16 characters. In "timeout 3\neditor-password old\n" the key is at
    // 10 and the newline at 29, so 29 - 10 - 16 = 3 characters are taken from 26: "old". Without a
    // final newline the count is huge and substr stops at the end of the text.
    size_t at = text.find("editor-password ");
    return at == std::string::npos ? "" : text.substr(at + 16, text.find('\n', at) - at - 16);
}

// The steps share one file and build on each other: set, replace, remove, refuse, create. Each
// starts from what the step before left, so their order matters.
TEST(editor_password, command_sets_replaces_and_removes_the_line)
{
    scratch_dir dir;
    const std::string conf = dir.path() + "/loader.conf";
    const std::string cmd = std::string(QUINTARO) + " --editor-password " + conf;
    // The old line stands between two others, so the checks can tell whether the neighbours
    // survive and where the new line goes.
    const std::string before = "timeout 3\neditor-password old\ndefault debian\n";
    ASSERT_TRUE(write_file(conf, before.data(), before.size()));
    chmod(conf.c_str(), 0600);
    std::string out;
    ASSERT_EQ(run_command("echo first | " + cmd, &out), 0) << out;
    EXPECT_EQ(out, "editor password set in " + conf + "\n");
    std::string text = file_text(conf);
    // 10 characters of "timeout 3\n", 15 of "default debian\n" and 6 of "editor": the old line is
    // gone from the middle and the new one follows at the end.
    EXPECT_EQ(text.substr(0, 31), "timeout 3\ndefault debian\neditor");
    EXPECT_TRUE(matches(form_in(text), "first")) << text;
    EXPECT_EQ(form_in(text).substr(0, 21), "pbkdf2-sha256$100000$");
    struct stat st;
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the file's mode is kept";

    ASSERT_EQ(run_command("echo second | " + cmd, &out), 0) << out;
    text = file_text(conf);
    EXPECT_TRUE(matches(form_in(text), "second"));
    // First and last occurrence are the same, so the second run replaced the line instead of
    // adding another.
    EXPECT_EQ(text.find("editor-password"), text.rfind("editor-password")) << text;

    // echo alone sends just a newline, an empty password, which asks for the line to be removed.
    ASSERT_EQ(run_command("echo | " + cmd, &out), 0) << out;
    EXPECT_EQ(out, "editor password removed from " + conf + "\n");
    EXPECT_EQ(file_text(conf), "timeout 3\ndefault debian\n");

    // Refused, the file unchanged: a directory others may write, a name
    // that is not loader.conf, a password the menu cannot take.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    EXPECT_EQ(run_command("echo x | " + cmd, &out), 1 << 0);
    EXPECT_NE(out.find("can be written by others than root"), std::string::npos) << out;
    // Put back before the next refusals, which would otherwise fail because of the directory and
    // prove nothing about the name or the password.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(run_command("echo x | " + std::string(QUINTARO) + " --editor-password " + dir.path() +
                              "/other.conf",
                          &out),
              1);
    // The shell's printf turns the octal escapes into the bytes C3 A9, an e with an acute accent
    // in UTF-8.
    EXPECT_EQ(run_command("printf 'caf\\303\\251\\n' | " + cmd, &out), 1);
    EXPECT_NE(out.find("printable ASCII"), std::string::npos) << out;
    EXPECT_EQ(run_command("echo " + std::string(65, 'p') + " | " + cmd, &out), 1);
    // A missing path gives 64, apart from the 1 of a refused file or password.
    EXPECT_EQ(run_command(std::string(QUINTARO) + " --editor-password", &out), 64);
    EXPECT_EQ(file_text(conf), "timeout 3\ndefault debian\n");

    // A loader.conf made where there was none.
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(run_command("echo new | " + cmd, &out), 0) << out;
    EXPECT_TRUE(matches(form_in(file_text(conf)), "new"));
}

} // namespace
