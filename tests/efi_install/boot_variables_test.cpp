// Reading BootOrder and the Boot#### variables from a directory laid out
// as efivarfs shows them, and finding a partition's disk and number in the
// real sysfs of a partitioned loop device.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>

#include "installer/efi/efi.h"
#include "installer/io/byte_order.h"
#include "tests/support/scratch.h"

namespace {

const std::string global = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// A variable file: the attribute word (non-volatile, boot and run-time
// access), then the data.
void put_variable(const std::string &dir, const std::string &name, std::vector<unsigned char> data)
{
    std::vector<unsigned char> b = {7, 0, 0, 0};
    b.insert(b.end(), data.begin(), data.end());
    ASSERT_TRUE(write_file(dir + "/" + name, b.data(), b.size())) << name;
}

// A load option with a file-path node only.
std::vector<unsigned char> entry_to(const char *description, const char *path)
{
    std::vector<unsigned char> list;
    std::vector<unsigned char> name;
    for (const char *p = path; *p; ++p)
        name.insert(name.end(), {static_cast<unsigned char>(*p), 0});
    name.insert(name.end(), {0, 0});
    list.insert(list.end(), {4, 4, static_cast<unsigned char>(4 + name.size()), 0});
    list.insert(list.end(), name.begin(), name.end());
    list.insert(list.end(), {0x7F, 0xFF, 4, 0});
    std::vector<unsigned char> b = {1, 0, 0, 0, static_cast<unsigned char>(list.size()), 0};
    for (const char *p = description; *p; ++p)
        b.insert(b.end(), {static_cast<unsigned char>(*p), 0});
    b.insert(b.end(), {0, 0});
    b.insert(b.end(), list.begin(), list.end());
    return b;
}

TEST(BootVariables, OrderEntriesAndStrangers)
{
    scratch_dir dir;
    put_variable(dir.path(), "BootOrder" + global, {0x0A, 0, 0x03, 0, 0x01}); // odd byte ignored
    put_variable(dir.path(), "Boot0001" + global, entry_to("one", "\\one.efi"));
    put_variable(dir.path(), "Boot0003" + global,
                 entry_to("TARVOKEN", "\\EFI\\tarvoken\\tarvokenx64.efi"));
    put_variable(dir.path(), "Boot000A" + global, {1, 0, 0, 0}); // too short
    put_variable(dir.path(), "Boot0004" + global, entry_to("listed nowhere", "\\x.efi"));
    // Not boot entries: another vendor's GUID, lower-case digits,
    // BootNext, BootCurrent, and a file without even its attribute word.
    put_variable(dir.path(), "Boot0005-0b0b0b0b-93ca-11d2-aa0d-00e098032b8c",
                 entry_to("vendor", "\\v.efi"));
    put_variable(dir.path(), "Boot000b" + global, entry_to("lower", "\\l.efi"));
    put_variable(dir.path(), "BootNext" + global, {3, 0});
    put_variable(dir.path(), "BootCurrent" + global, {3, 0});
    ASSERT_TRUE(write_file(dir.path() + "/Boot0006" + global, "ab", 2));

    boot_variables v = read_boot_variables(dir.path().c_str());
    ASSERT_TRUE(v.readable);
    ASSERT_TRUE(v.has_order);
    EXPECT_EQ(v.order, (std::vector<unsigned>{0x0A, 0x03}));
    ASSERT_EQ(v.entries.size(), 4u);
    EXPECT_EQ(v.entries[0].number, 0x1u);
    EXPECT_EQ(v.entries[0].order_position, -1);
    EXPECT_EQ(v.entries[1].number, 0x3u);
    EXPECT_EQ(v.entries[1].order_position, 1);
    EXPECT_EQ(v.entries[1].parse_code, LOAD_OPTION_OK);
    EXPECT_EQ(v.entries[1].option.description, "TARVOKEN");
    EXPECT_TRUE(
        load_option_points_at(v.entries[1].option, nullptr, "/EFI/tarvoken/tarvokenx64.efi"));
    EXPECT_EQ(v.entries[2].number, 0x4u);
    EXPECT_EQ(v.entries[3].number, 0xAu);
    EXPECT_EQ(v.entries[3].order_position, 0);
    EXPECT_EQ(v.entries[3].parse_code, LOAD_OPTION_SHORT);
    EXPECT_EQ(boot_entry_name(0xA), "Boot000A");
}

TEST(BootVariables, NoDirectoryNoOrder)
{
    boot_variables missing = read_boot_variables("/nonexistent/efivars");
    EXPECT_FALSE(missing.readable);
    EXPECT_NE(missing.not_readable.find("No such file or directory"), std::string::npos)
        << missing.not_readable;

    scratch_dir dir;
    boot_variables empty = read_boot_variables(dir.path().c_str());
    EXPECT_TRUE(empty.readable);
    EXPECT_FALSE(empty.has_order);
    EXPECT_TRUE(empty.entries.empty());
}

// A GPT image with three partitions, attached with its partitions: the
// second one's disk, number, start and size as sysfs tells them; the
// whole disk is no partition.
TEST(Partition, FoundThroughSysfs)
{
    ASSERT_TRUE(require_tool("sfdisk"));
    ASSERT_TRUE(require_tool("losetup"));
    scratch_fs disk;
    ASSERT_TRUE(disk.create_image(16 << 20));
    std::string out;
    ASSERT_EQ(run_command("printf 'label: gpt\\nstart=2048, size=4096\\nstart=8192, size=6144, "
                          "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\nsize=2048\\n' | sfdisk -q " +
                              shell_quote(disk.image()),
                          &out),
              0)
        << out;
    ASSERT_TRUE(disk.attach("-P")) << disk.last_output();
    // The partition's device number from sysfs (a machine without udev
    // makes no /dev node for it). This host's kernel was seen to find no
    // partitions in the scan that losetup -P asks for: partx adds them, and
    // takes them away again before the device is detached.
    struct partitions_added {
        std::string device;
        ~partitions_added() { run_command("partx -d " + shell_quote(device)); }
    } added{disk.device()};
    ASSERT_TRUE(require_tool("partx"));
    run_command("partx -a " + shell_quote(disk.device()), &out); // fails where the scan found them
    std::string name = disk.device().substr(disk.device().rfind('/') + 1);
    std::string dev_file = "/sys/block/" + name + "/" + name + "p2/dev";
    std::vector<unsigned char> text;
    for (int i = 0; i < 50 && (text = read_file(dev_file)).empty(); ++i)
        run_command("sleep 0.1");
    unsigned major_number = 0, minor_number = 0;
    ASSERT_EQ(sscanf(std::string(text.begin(), text.end()).c_str(), "%u:%u", &major_number,
                     &minor_number),
              2)
        << dev_file << " did not appear";
    struct stat part, whole;
    part.st_rdev = makedev(major_number, minor_number);
    ASSERT_EQ(stat(disk.device().c_str(), &whole), 0);

    std::optional<partition_facts> p = find_partition_under("/sys/dev/block", "/dev", part.st_rdev);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->disk, disk.device());
    EXPECT_EQ(p->number, 2u);
    EXPECT_EQ(p->start, 8192u);
    EXPECT_EQ(p->size, 6144u);
    EXPECT_FALSE(find_partition_under("/sys/dev/block", "/dev", whole.st_rdev));
    // A device directory without the disk's node: nothing named.
    scratch_dir empty_dev;
    EXPECT_FALSE(find_partition_under("/sys/dev/block", empty_dev.path().c_str(), part.st_rdev));
}

} // namespace
