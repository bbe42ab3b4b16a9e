// plor-host finds jpeg.mod from its own location: in a tree laid out like an
// installation, wherever that tree is and however the program is named.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/jpeg/jpeg_test_support.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

TEST(PlorHostLayout, LoadsTheModuleOfItsOwnTree)
{
    scratch_dir dir;
    const fs::path bin = fs::path(dir.path()) / "prefix/bin";
    const fs::path module_dir = (bin / KIT_LIBDIR_FROM_BINDIR).lexically_normal();
    const std::string module = (module_dir / "jpeg.mod").string();
    fs::create_directories(bin);
    fs::copy_file(PLOR_HOST_PATH, bin / "plor-host");
    const std::string host = shell_quote((bin / "plor-host").string());

    const std::string image = dir.path() + "/in.jpg";
    const bytes jpeg = minimal_gray(16, 8).serialise();
    ASSERT_TRUE(write_file(image, jpeg.data(), jpeg.size()));
    const std::string ppm = dir.path() + "/out.ppm";
    // Appended, not added: g++ 12 at -O3 reports a false -Wrestrict inside
    // libstdc++ for a literal + a temporary std::string.
    std::string args = " ";
    args.append(shell_quote(image)).append(" ").append(shell_quote(ppm));
    std::string out;

    // The usage text names the module it would load.
    ASSERT_EQ(run_command(host + " --help", &out), 0) << out;
    EXPECT_NE(out.find("(default " + module + ")"), std::string::npos) << out;

    // Without the tree's module it fails, naming that module: it takes none
    // from the build or the system instead.
    EXPECT_EQ(run_command(host + args, &out), PLOR_ERR_FILE_NOT_FOUND) << out;
    EXPECT_EQ(out,
              "plor-host: error: file `" + module + "' not found: No such file or directory\n");

    fs::create_directories(module_dir);
    fs::copy_file(module_path(), module);
    ASSERT_EQ(run_command(host + args, &out), 0) << out;
    bytes header = read_file(ppm);
    ASSERT_GE(header.size(), 11u);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 11), "P6\n16 8\n255");

    // Started through a symbolic link from elsewhere, it still looks beside
    // its real file.
    fs::remove(ppm);
    const fs::path link = fs::path(dir.path()) / "elsewhere/plor-host";
    fs::create_directories(link.parent_path());
    fs::create_symlink(bin / "plor-host", link);
    EXPECT_EQ(run_command(shell_quote(link.string()) + args, &out), 0) << out;
    EXPECT_TRUE(fs::exists(ppm));
}

} // namespace
