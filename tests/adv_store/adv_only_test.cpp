// ADV-only changes through the quintaro program on installations built by
// hand on real loop-mounted ext4 and NTFS (ntfs-3g) file systems. The bytes
// are checked on the device after unmounting (debugfs, ntfscat).
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/adv_store/adv_fixture.h"
#include "tests/install/install_check.h"
#include "tests/support/scratch.h"

namespace {

const adv_records INSTALLED = {{1, "old once"}, {2, "label"}, {7, "keep"}};

struct fs_type {
    const char *name;
    const char *mkfs;
    const char *mount_type;
    bool ext;
};

void PrintTo(const fs_type &type, std::ostream *out) { *out << type.name; }

struct adv_only_case {
    const char *name;
    std::optional<bytes> mevrodi; // installed files, with protection
    std::optional<bytes> quintaro;
    std::string options;
    int status;
    std::string message; // part of stderr; %D is the directory
    const char *written; // file expected to change, or nullptr
    bytes expected;      // its new content
};

std::string with_dir(std::string text, const std::string &dir)
{
    for (size_t at; (at = text.find("%D")) != std::string::npos;)
        text.replace(at, 2, dir);
    return text;
}

std::vector<adv_only_case> cases()
{
    const bytes installed = concat(image_bytes(), adv_bytes(INSTALLED));
    const std::string long_text(256, 'x');
    return {
        {"once", installed, std::nullopt, "--once='linux single'", 0, "", "mevrodi.sys",
         concat(image_bytes(), adv_bytes({{2, "label"}, {7, "keep"}, {1, "linux single"}}))},
        {"clear_once", installed, std::nullopt, "--clear-once", 0, "", "mevrodi.sys",
         concat(image_bytes(), adv_bytes({{2, "label"}, {7, "keep"}}))},
        {"menu_save_empty_deletes", installed, std::nullopt, "--menu-save=", 0, "", "mevrodi.sys",
         concat(image_bytes(), adv_bytes({{1, "old once"}, {7, "keep"}}))},
        {"reset", installed, std::nullopt, "--reset-adv", 0, "", "mevrodi.sys",
         concat(image_bytes(), adv_bytes({}))},
        {"once_too_long",
         installed,
         std::nullopt,
         "--once=" + long_text,
         1,
         "not enough space for boot-once command",
         nullptr,
         {}},
        {"only_old_name", std::nullopt, installed, "--once=x", 0, "", "quintaro.sys",
         concat(image_bytes(), adv_bytes({{2, "label"}, {7, "keep"}, {1, "x"}}))},
        {"no_loader_file",
         std::nullopt,
         std::nullopt,
         "--once=x",
         1,
         "%D/quintaro.sys: No such file or directory",
         nullptr,
         {}},
        {"file_of_1023_bytes",
         image_bytes(1023),
         std::nullopt,
         "--once=x",
         1,
         "%D/mevrodi.sys: cannot write auxilliary data (need --update)?",
         nullptr,
         {}},
        {"copy1_damaged", concat(image_bytes(), adv_bytes_damaged_copy1({{2, "label"}})),
         std::nullopt, "-o x", 0, "", "mevrodi.sys",
         concat(image_bytes(), adv_bytes({{2, "label"}, {1, "x"}}))},
        // Both copies valid but unequal (a boot cut off between its two
        // writes left the boot-once command it had cleared in copy 2): copy
        // 1 is taken, and both copies are written from it.
        {"copies_differ",
         concat(image_bytes(), concat(adv_copy({{2, "label"}}), adv_copy(INSTALLED))), std::nullopt,
         "--menu-save=new", 0, "", "mevrodi.sys", concat(image_bytes(), adv_bytes({{2, "new"}}))},
    };
}

// The file's bytes as the device holds them, read with the file system's own
// offline tool after unmounting.
bytes file_on_device(const fs_type &type, const scratch_fs &fs, const std::string &inner_path)
{
    const std::string out = fs.work_dir() + "/extracted";
    unlink(out.c_str());
    std::string command = type.ext ? "debugfs -R " + shell_quote("dump " + inner_path + " " + out) +
                                         " " + shell_quote(fs.device())
                                   : "{ ntfscat " + shell_quote(fs.device()) + " " +
                                         shell_quote(inner_path) + " > " + shell_quote(out) +
                                         " 2>/dev/null; }";
    std::string output;
    if (run_command(command, &output) != 0) {
        ADD_FAILURE() << command << ": " << output;
        return {};
    }
    return read_file(out);
}

class AdvOnlyTest : public ::testing::TestWithParam<fs_type> {};

TEST_P(AdvOnlyTest, ChangesOnlyTheAdvOfTheLoaderFile)
{
    const fs_type &type = GetParam();
    for (const char *tool : {"losetup", type.ext ? "mkfs.ext4" : "mkfs.ntfs",
                             type.ext ? "debugfs" : "ntfscat", type.ext ? "mount" : "ntfs-3g"})
        ASSERT_TRUE(require_tool(tool));

    scratch_fs fs;
    ASSERT_TRUE(fs.create_image(48 << 20));
    ASSERT_TRUE(fs.attach()) << fs.last_output();
    ASSERT_TRUE(fs.format(type.mkfs)) << fs.last_output();
    if (type.ext) {
        // A recognisable boot sector where ext leaves the sector unused.
        const bytes sector = image_bytes(512);
        std::string boot = fs.work_dir() + "/boot.bin";
        ASSERT_TRUE(write_file(boot, sector.data(), sector.size()));
        ASSERT_EQ(run_command("dd if=" + shell_quote(boot) + " of=" + shell_quote(fs.device()) +
                              " bs=512 count=1 conv=notrunc,fsync status=none"),
                  0);
    }
    ASSERT_TRUE(fs.mount(type.mount_type)) << fs.last_output();
    const bytes boot_sector = fs.read_device(0, 512);
    ASSERT_EQ(boot_sector.size(), 512u);

    const std::vector<adv_only_case> all = cases();
    for (const auto &c : all) {
        SCOPED_TRACE(c.name);
        const std::string dir = fs.mount_point() + "/" + c.name;
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (c.mevrodi) {
            ASSERT_TRUE(write_loader_file(dir + "/mevrodi.sys", *c.mevrodi, type.ext));
        }
        if (c.quintaro) {
            ASSERT_TRUE(write_loader_file(dir + "/quintaro.sys", *c.quintaro, type.ext));
        }

        std::string output;
        int status = run_command(
            std::string(QUINTARO_BINARY) + " " + c.options + " " + shell_quote(dir), &output);
        EXPECT_EQ(status, c.status) << output;
        if (!c.message.empty()) {
            EXPECT_NE(output.find(with_dir(c.message, dir)), std::string::npos) << output;
        }

        // The files as seen through the mount right away.
        for (const char *name : {"mevrodi.sys", "quintaro.sys"}) {
            const std::optional<bytes> &before =
                std::string(name) == "mevrodi.sys" ? c.mevrodi : c.quintaro;
            const std::string path = dir + "/" + name;
            if (!before) {
                EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was created";
                continue;
            }
            const bool changed = c.written && std::string(c.written) == name;
            EXPECT_EQ(read_file(path), changed ? c.expected : *before) << name;
            if (type.ext) {
                EXPECT_EQ(file_mode(path), 0444) << name;
                EXPECT_EQ(file_immutable(path), 1) << name;
            }
        }
    }

    ASSERT_TRUE(fs.unmount()) << fs.last_output();
    EXPECT_EQ(fs.read_device(0, 512), boot_sector);
    for (const auto &c : all) {
        if (!c.written)
            continue;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file_on_device(type, fs, "/" + std::string(c.name) + "/" + c.written),
                  c.expected);
    }
}

// On a real installation through ntfs-3g: a loader file put back from a
// copy lies elsewhere than the install recorded, and the loader that boots
// reads its ADV from the recorded sectors. Every ADV-only change is refused
// with the cure named and the file left as it is; after --install the
// change goes through. A loader file the boot sector does not start (the
// disk was installed again from another directory) is refused too.
TEST(AdvOnlyMovedLoader, RefusedOnNtfsUntilInstalledAgain)
{
    for (const char *tool : {"losetup", "mkfs.ntfs", "ntfs-3g"})
        ASSERT_TRUE(require_tool(tool));
    scratch_fs fs;
    // "permissions" lets ntfs-3g keep the modes that the installer sets.
    ASSERT_TRUE(fs.make(32 << 20, "mkfs.ntfs -Q -F -q", "ntfs-3g", "permissions"))
        << fs.last_output();
    const std::string dir = fs.mount_point() + "/boot";
    const std::string loader = dir + "/mevrodi.sys";
    const std::string q = shell_quote(QUINTARO_BINARY);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string out;
    ASSERT_EQ(run_command(q + " -i --once=installed " + shell_quote(dir), &out), 0) << out;

    // The copy is made while the original still holds its clusters.
    const std::string restored = dir + "/restored";
    ASSERT_EQ(run_command("cp " + shell_quote(loader) + " " + shell_quote(restored) + " && rm -f " +
                              shell_quote(loader) + " && mv " + shell_quote(restored) + " " +
                              shell_quote(loader),
                          &out),
              0)
        << out;
    const bytes before = read_file(loader);
    const bytes boot_before = fs.read_device(0, 512);
    const std::string moved =
        ": " + loader +
        " has moved since it was installed (the booting loader reads its ADV elsewhere);"
        " nothing written, run quintaro --install " +
        dir;
    for (const char *change :
         {"--once=single", "--clear-once", "--menu-save=label", "--reset-adv"}) {
        SCOPED_TRACE(change);
        EXPECT_EQ(run_command(q + " " + change + " " + shell_quote(dir), &out), 1) << out;
        EXPECT_NE(out.find(moved), std::string::npos) << out;
        EXPECT_EQ(read_file(loader), before);
    }
    EXPECT_EQ(fs.read_device(0, 512), boot_before);

    ASSERT_EQ(run_command(q + " -i " + shell_quote(dir), &out), 0) << out;
    ASSERT_EQ(run_command(q + " --once=single " + shell_quote(dir), &out), 0) << out;
    bool once_present = false, menu_present = false;
    std::string once, menu;
    bytes file = read_file(loader);
    ASSERT_EQ(file.size(), LOADER_FILE_BYTES);
    ASSERT_TRUE(parse_adv(file.data() + IMAGE_BYTES, &once_present, &once, &menu_present, &menu));
    EXPECT_TRUE(once_present && once == "single") << once;

    const std::string other = fs.mount_point() + "/other";
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(run_command(q + " -i " + shell_quote(other), &out), 0) << out;
    const bytes kept = read_file(loader);
    EXPECT_EQ(run_command(q + " --once=again " + shell_quote(dir), &out), 1) << out;
    EXPECT_NE(out.find(": " + loader +
                       " is not the loader the boot sector starts; nothing written,"
                       " run quintaro --install " +
                       dir),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(loader), kept);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, AdvOnlyTest,
                         ::testing::Values(fs_type{"ext4", "mkfs.ext4 -q -F", "", true},
                                           fs_type{"ntfs", "mkfs.ntfs -Q -F -q", "ntfs-3g", false}),
                         [](const ::testing::TestParamInfo<fs_type> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
