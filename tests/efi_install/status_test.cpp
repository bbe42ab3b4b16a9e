// quintaro-status's EFI lines: the loader file and the firmware boot
// entries that start it, read from a firmware directory and a variables
// directory laid out as sysfs and efivarfs show them.
#include <gtest/gtest.h>

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>

#include "installer/patch/patch.h"
#include "installer/status/efi_status.h"
#include "tests/support/scratch.h"

namespace {

const std::string global = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

void put_variable(const std::string &dir, const std::string &name,
                  const std::vector<unsigned char> &data)
{
    std::vector<unsigned char> b = {7, 0, 0, 0};
    b.insert(b.end(), data.begin(), data.end());
    ASSERT_TRUE(write_file(dir + "/" + name + global, b.data(), b.size())) << name;
}

// A load option: attributes, a description, one file-path node.
std::vector<unsigned char> entry_to(uint32_t attributes, const std::string &description,
                                    const std::string &path)
{
    std::vector<unsigned char> name;
    for (char c : path)
        name.insert(name.end(), {static_cast<unsigned char>(c == '/' ? '\\' : c), 0});
    name.insert(name.end(), {0, 0});
    std::vector<unsigned char> list = {4, 4, static_cast<unsigned char>(4 + name.size()), 0};
    list.insert(list.end(), name.begin(), name.end());
    list.insert(list.end(), {0x7F, 0xFF, 4, 0});
    std::vector<unsigned char> b = {static_cast<unsigned char>(attributes),  0, 0, 0,
                                    static_cast<unsigned char>(list.size()), 0};
    for (char c : description)
        b.insert(b.end(), {static_cast<unsigned char>(c), 0});
    b.insert(b.end(), {0, 0});
    b.insert(b.end(), list.begin(), list.end());
    return b;
}

struct efi_setup {
    scratch_dir install, firmware;
    std::string variables = firmware.path() + "/efivars";
    std::string esp_path; // the loader's path below its file system's root

    efi_setup()
    {
        std::vector<unsigned char> image = read_file(std::string(FIXTURE_DIR) + "/fixture-new.efi");
        EXPECT_FALSE(image.empty());
        EXPECT_TRUE(write_file(install.path() + "/tarvokenx64.efi", image.data(), image.size()));
        EXPECT_EQ(mkdir(variables.c_str(), 0755), 0);
        char resolved[PATH_MAX];
        EXPECT_TRUE(realpath(install.path().c_str(), resolved));
        struct stat st;
        EXPECT_EQ(stat(resolved, &st), 0);
        std::string below = install_subdirectory(resolved, st.st_dev);
        esp_path = (below == "/" ? "" : below) + "/tarvokenx64.efi";
    }
};

TEST(StatusEfi, EntriesThatStartTheLoader)
{
    efi_setup s;
    put_variable(s.variables, "BootOrder", {0x02, 0, 0x07, 0, 0x01, 0});
    put_variable(s.variables, "Boot0001", entry_to(1, "other system", "/EFI/other/grubby.efi"));
    put_variable(s.variables, "Boot0007", entry_to(1, "TARVOKEN", s.esp_path));
    // The same file in other case, inactive and outside BootOrder.
    std::string upper = s.esp_path;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    put_variable(s.variables, "Boot0009", entry_to(0, "old TARVOKEN", upper));
    put_variable(s.variables, "Boot0002", {1, 0, 0, 0, 200, 0, 'x', 0, 0, 0}); // damaged: skipped

    efi_status_facts f;
    gather_efi_status(s.install.path().c_str(), s.firmware.path().c_str(), s.variables.c_str(), &f);
    EXPECT_TRUE(f.present);
    EXPECT_EQ(f.version, "2.0-new");
    EXPECT_TRUE(f.uefi);
    ASSERT_TRUE(f.entries_known);
    ASSERT_EQ(f.entries.size(), 2u);

    std::string text;
    print_efi_text(f, &text);
    EXPECT_EQ(text,
              "EFI loader: " + s.install.path() + "/tarvokenx64.efi, version 2.0-new\n" +
                  "firmware boot entry: Boot0007 \"TARVOKEN\" (active, number 2 in BootOrder); "
                  "Boot0009 \"old TARVOKEN\" (inactive, not in BootOrder)\n");
    EXPECT_NE(
        efi_json(f).find(
            "\"boot_entries\":[{\"name\":\"Boot0007\",\"description\":\"TARVOKEN\","
            "\"active\":true,\"boot_order_position\":1},{\"name\":\"Boot0009\","
            "\"description\":\"old TARVOKEN\",\"active\":false,\"boot_order_position\":null}],"
            "\"boot_entries_unknown\":null}"),
        std::string::npos)
        << efi_json(f);
}

TEST(StatusEfi, AnEntryForTheSignedFirstStageBesideTheLoader)
{
    // quintaro-efi --shim's entry starts shimx64.efi beside the loader; it
    // counts only while that file is there.
    efi_setup s;
    std::string shim = s.esp_path.substr(0, s.esp_path.rfind('/') + 1) + "shimx64.efi";
    put_variable(s.variables, "Boot0004", entry_to(1, "TARVOKEN", shim));
    efi_status_facts before;
    gather_efi_status(s.install.path().c_str(), s.firmware.path().c_str(), s.variables.c_str(),
                      &before);
    EXPECT_TRUE(before.entries.empty());
    ASSERT_TRUE(write_file(s.install.path() + "/shimx64.efi", "MZ", 2));
    efi_status_facts f;
    gather_efi_status(s.install.path().c_str(), s.firmware.path().c_str(), s.variables.c_str(), &f);
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0].name, "Boot0004");
}

TEST(StatusEfi, NoEntryOrCannotTell)
{
    efi_setup s;
    put_variable(s.variables, "Boot0001", entry_to(1, "removable path", "/EFI/BOOT/BOOTX64.EFI"));
    struct row {
        const char *what;
        std::string firmware, variables;
        std::string line;
    };
    const row rows[] = {
        {"no entry starts it", s.firmware.path(), s.variables,
         "firmware boot entry: none starts " + s.esp_path},
        {"started by a BIOS", s.firmware.path() + "/absent", s.variables,
         "firmware boot entry: cannot tell (this system was not started by UEFI firmware)"},
        {"variables not mounted", s.firmware.path(), s.variables + "/absent",
         "firmware boot entry: cannot tell (the firmware's variables cannot be read: " +
             s.variables + "/absent: No such file or directory)"},
    };
    for (const row &r : rows) {
        efi_status_facts f;
        gather_efi_status(s.install.path().c_str(), r.firmware.c_str(), r.variables.c_str(), &f);
        std::string text;
        print_efi_text(f, &text);
        EXPECT_NE(text.find(r.line + "\n"), std::string::npos) << r.what << ": " << text;
    }
}

} // namespace
