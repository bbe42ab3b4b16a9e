// Install location and boot-sector geometry on real devices: image files,
// loop devices (plain, with an offset, partitioned) and a mounted ext4 file
// system holding a loader file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/images.h"
#include "installer/cli/cli.h"
#include "installer/discovery/discovery.h"
#include "installer/patch/patch.h"
#include "tests/patch/patch_test_support.h"
#include "tests/support/scratch.h"

namespace {

constexpr uint32_t SIGNATURE = 0x3EB202FE;
const char WARNING[] =
    "Warning: unable to obtain device geometry (defaulting to 64 heads, 32 sectors)\n"
    "         (on hard disks, this is usually harmless.)\n";

// Puts the process-wide state the operation reads back as it was.
class state_guard {
public:
    state_guard() : options_(install_options), kind_(fs_kind)
    {
        memcpy(subvolume_, subvolume_name, sizeof subvolume_);
    }
    ~state_guard()
    {
        install_options = options_;
        fs_kind = kind_;
        memcpy(subvolume_name, subvolume_, sizeof subvolume_);
    }

private:
    install_options_record options_;
    int kind_;
    char subvolume_[sizeof subvolume_name];
    image_guard images_;
};

struct boot_fields {
    uint16_t bytes_per_sector, total16, sectors, heads;
    uint32_t hidden, total32;
};

boot_fields read_boot_fields()
{
    const unsigned char *b = boot_sector_template;
    return {le16_at(b + 11), le16_at(b + 19), le16_at(b + 24),
            le16_at(b + 26), le32_at(b + 28), le32_at(b + 32)};
}

enum device_kind { IMAGE_FILE, LOOP, LOOP_AT_1MIB, PARTITION_AT_2048 };

struct geometry_case {
    const char *name;
    device_kind kind;
    uint64_t image_bytes;
    uint32_t forced_heads, forced_sectors;
    uint16_t heads, sectors;
    uint32_t hidden;
    uint16_t total16;
    uint32_t total32;
    bool warning;
};

void PrintTo(const geometry_case &c, std::ostream *os) { *os << c.name; }

// Makes the device of a case; returns its path ("" after a test failure).
std::string make_device(scratch_fs &fs, const geometry_case &c)
{
    if (!fs.create_image(c.image_bytes)) {
        ADD_FAILURE() << "cannot create image: " << fs.last_output();
        return "";
    }
    if (c.kind == IMAGE_FILE)
        return fs.image();
    std::string options;
    if (c.kind == LOOP_AT_1MIB)
        options = "-o 1048576";
    if (c.kind == PARTITION_AT_2048) {
        std::string out;
        if (run_command("printf 'label: dos\\nstart=2048, size=100000, type=83\\n' | sfdisk -q " +
                            shell_quote(fs.image()),
                        &out) != 0) {
            ADD_FAILURE() << "sfdisk failed: " << out;
            return "";
        }
        options = "-P";
    }
    if (!fs.attach(options)) {
        ADD_FAILURE() << "losetup failed: " << fs.last_output();
        return "";
    }
    if (c.kind != PARTITION_AT_2048)
        return fs.device();
    // Partition scanning may lack the table's parser; partx adds the
    // partitions from user space either way.
    std::string out;
    std::string partition = fs.device() + "p1";
    if (access(partition.c_str(), F_OK) != 0 &&
        run_command("partx -a " + shell_quote(fs.device()), &out) != 0) {
        ADD_FAILURE() << "partx -a failed: " << out;
        return "";
    }
    for (int tries = 0; tries < 50 && access(partition.c_str(), F_OK) != 0; ++tries)
        usleep(100000);
    if (access(partition.c_str(), F_OK) != 0) {
        ADD_FAILURE() << "no partition node " << partition;
        return "";
    }
    return partition;
}

class Geometry : public testing::TestWithParam<geometry_case> {};

TEST_P(Geometry, FillsTheBootSectorFields)
{
    const geometry_case &c = GetParam();
    for (const char *tool : {"truncate", "losetup", "sfdisk", "partx"})
        ASSERT_TRUE(require_tool(tool));
    state_guard saved;
    scratch_fs fs;
    std::string device = make_device(fs, c);
    ASSERT_FALSE(device.empty());
    int fd = open(device.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << device << ": " << strerror(errno);

    std::vector<unsigned char> before(boot_sector_template, boot_sector_template + 90);

    // The btrfs layout needs no loader file.
    fs_kind = FS_BTRFS;
    install_options.heads = c.forced_heads;
    install_options.sectors = c.forced_sectors;
    testing::internal::CaptureStderr();
    int result = prepare_and_patch_loader(-1, fs.work_dir().c_str(), fd);
    std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 36864);
    EXPECT_EQ(messages, c.warning ? WARNING : "");

    boot_fields f = read_boot_fields();
    EXPECT_EQ(f.bytes_per_sector, 512);
    EXPECT_EQ(f.heads, c.heads);
    EXPECT_EQ(f.sectors, c.sectors);
    EXPECT_EQ(f.hidden, c.hidden);
    EXPECT_EQ(f.total16, c.total16);
    EXPECT_EQ(f.total32, c.total32);
    // Nothing else of the jump, the OEM name and the parameter block changes.
    auto is_field = [](size_t i) {
        return (i >= 11 && i < 13) || (i >= 19 && i < 21) || (i >= 24 && i < 36);
    };
    for (size_t i = 0; i < before.size(); ++i) {
        if (!is_field(i)) {
            EXPECT_EQ(boot_sector_template[i], before[i]) << "boot sector byte " << i;
        }
    }

    device_geometry g;
    testing::internal::CaptureStderr();
    int fell_back = get_device_geometry(fd, static_cast<uint64_t>(c.total32) * 512, &g);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fell_back, c.warning ? 1 : 0);
    EXPECT_EQ(g.start, c.hidden);
    close(fd);
}

constexpr uint64_t MIB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Devices, Geometry,
    testing::Values(
        geometry_case{"floppy_image_file", IMAGE_FILE, 1474560, 0, 0, 2, 18, 0, 2880, 2880, false},
        geometry_case{"floppy_loop", LOOP, 1474560, 0, 0, 2, 18, 0, 2880, 2880, false},
        geometry_case{"plain_loop", LOOP, 10 * MIB, 0, 0, 64, 32, 0, 20480, 20480, true},
        geometry_case{"heads_255_forced", LOOP, 10 * MIB, 255, 0, 255, 32, 0, 20480, 20480, false},
        geometry_case{"heads_256_forced", LOOP, 10 * MIB, 256, 0, 256, 32, 0, 20480, 20480, false},
        geometry_case{"sectors_18_forced", LOOP, 10 * MIB, 0, 18, 64, 18, 0, 20480, 20480, false},
        geometry_case{"loop_offset_1mib", LOOP_AT_1MIB, 40 * MIB, 0, 0, 64, 32, 2048, 0, 79872,
                      true},
        geometry_case{"partition_at_2048", PARTITION_AT_2048, 64 * MIB, 0, 0, 64, 32, 2048, 0,
                      100000, true},
        geometry_case{"sectors_65535", LOOP, 65535 * 512, 0, 0, 64, 32, 0, 65535, 65535, true},
        geometry_case{"sectors_65536", LOOP, 65536 * 512, 0, 0, 64, 32, 0, 0, 65536, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Location, BtrfsTakesTheFixedSectorList)
{
    ASSERT_TRUE(require_tool("truncate"));
    state_guard saved;
    scratch_fs fs;
    ASSERT_TRUE(fs.create_image(1474560));
    int fd = open(fs.image().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    fs_kind = FS_BTRFS;
    strcpy(subvolume_name, "@root");
    EXPECT_EQ(prepare_and_patch_loader(-1, fs.work_dir().c_str(), fd), 36864);
    close(fd);

    EXPECT_EQ(le32_at(boot_sector_template + 282), 1u);
    EXPECT_EQ(le32_at(boot_sector_template + 288), 0u);
    EXPECT_EQ(le64_at(loader_image + 494), 2u);
    EXPECT_EQ(le16_at(loader_image + 502), 71);
    EXPECT_EQ(le16_at(loader_image + 512), 0) << "only one extent";
    EXPECT_EQ(le64_at(loader_image + 14232), 126u);
    EXPECT_EQ(le64_at(loader_image + 14240), 127u);
    EXPECT_STREQ(reinterpret_cast<const char *>(loader_image + 12732), "@root");
}

// Writes the loader file as the installer does: image, then an ADV.
int write_loader(const std::string &dir)
{
    std::string path = dir + "/mevrodi.sys";
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0444);
    if (fd < 0)
        return -1;
    std::vector<unsigned char> adv = pattern_bytes(1024, 9);
    if (pwrite(fd, loader_image, loader_image_len, 0) != static_cast<ssize_t>(loader_image_len) ||
        pwrite(fd, adv.data(), adv.size(), static_cast<off_t>(loader_image_len)) != 1024) {
        close(fd);
        return -1;
    }
    return fd;
}

// The 74 device sectors the patched images point at: the boot sector's
// loader pointer, the extent table, the two ADV pointers.
std::vector<uint64_t> patched_pointers(const unsigned char *image)
{
    std::vector<uint64_t> s;
    s.push_back(le32_at(boot_sector_template + 282) |
                static_cast<uint64_t>(le32_at(boot_sector_template + 288)) << 32);
    for (int slot = 0; slot < 192; ++slot) {
        const unsigned char *e = image + 494 + 10 * slot;
        for (uint16_t k = 0; k < le16_at(e + 8); ++k)
            s.push_back(le64_at(e) + k);
    }
    s.push_back(le64_at(image + 14232));
    s.push_back(le64_at(image + 14240));
    return s;
}

TEST(Location, PatchedPointersReassembleTheLoaderFileOnExt4)
{
    for (const char *tool : {"losetup", "mkfs.ext4", "umount"})
        ASSERT_TRUE(require_tool(tool));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(32 * MIB, "mkfs.ext4 -q -F -b 1024"));
    std::string root = fs.mount_point();
    ASSERT_EQ(run_command("mkdir -p " + shell_quote(root + "/boot/loader")), 0);
    std::string link = fs.work_dir() + "/link";
    ASSERT_EQ(symlink((root + "/boot/loader").c_str(), link.c_str()), 0);

    struct stat root_st;
    ASSERT_EQ(stat("/", &root_st), 0);
    EXPECT_STREQ(install_subdirectory("/", root_st.st_dev), "/");

    struct {
        std::string directory;
        const char *expected;
    } cases[] = {
        {root, "/"},
        {root + "/boot/loader", "/boot/loader"},
        {link, "/boot/loader"},
        {root + "/boot/loader/", "/boot/loader"},
        {root + "/boot/../boot", "/boot"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.directory);
        state_guard saved;
        fs_kind = FS_EXT;
        scoped_fd loader(write_loader(c.directory));
        ASSERT_GE(loader.get(), 0) << strerror(errno);
        scoped_fd device(open(fs.device().c_str(), O_RDONLY));
        ASSERT_GE(device.get(), 0);

        testing::internal::CaptureStderr();
        int n = prepare_and_patch_loader(loader.get(), c.directory.c_str(), device.get());
        std::string messages = testing::internal::GetCapturedStderr();
        device.reset();
        EXPECT_EQ(messages, WARNING);
        ASSERT_EQ(n, 36864);
        EXPECT_STREQ(reinterpret_cast<const char *>(loader_image + 12476), c.expected);
        boot_fields f = read_boot_fields();
        EXPECT_EQ(f.total32, 65536u);
        EXPECT_EQ(f.total16, 0);

        // The caller writes the patched image back over the file.
        ASSERT_EQ(pwrite(loader.get(), loader_image, static_cast<size_t>(n), 0), n);
        loader.reset();
        std::vector<unsigned char> file = read_file(c.directory + "/mevrodi.sys");
        ASSERT_EQ(file.size(), 37888u);

        std::vector<uint64_t> pointers = patched_pointers(loader_image);
        ASSERT_EQ(pointers.size(), 74u);
        std::vector<unsigned char> from_device;
        ASSERT_TRUE(read_device_sectors(fs.device(), pointers, &from_device));
        EXPECT_TRUE(from_device == file) << "patched pointers do not reassemble the file";
        uint32_t sum = 0;
        for (size_t w = 0; w < 9216; ++w)
            sum += le32_at(from_device.data() + 4 * w);
        EXPECT_EQ(sum, SIGNATURE);
    }
}

TEST(LocationFatal, UnresolvableDirectoryEnds255)
{
    state_guard saved;
    EXPECT_EXIT(prepare_and_patch_loader(-1, "/nonexistent-kit-dir/loader", -1),
                testing::ExitedWithCode(255),
                "^accessing install directory: No such file or directory\n$");
}

TEST(LocationFatal, LoaderFileWithoutPlacedSectorsEnds1)
{
    for (const char *tool : {"losetup", "mkfs.ext4", "umount"})
        ASSERT_TRUE(require_tool(tool));
    scratch_fs fs;
    ASSERT_TRUE(fs.make(32 * MIB, "mkfs.ext4 -q -F"));
    std::string path = fs.mount_point() + "/mevrodi.sys";
    scoped_fd loader(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(loader.get(), 0);
    ASSERT_EQ(ftruncate(loader.get(), 37888), 0); // sparse: no blocks at all
    scoped_fd device(open(fs.device().c_str(), O_RDONLY));
    ASSERT_GE(device.get(), 0);
    state_guard saved;
    EXPECT_EXIT(
        {
            fs_kind = FS_EXT;
            install_options.heads = 64;
            prepare_and_patch_loader(loader.get(), fs.mount_point().c_str(), device.get());
        },
        testing::ExitedWithCode(1), "^bmap: No data available\n$");
}

} // namespace
