// Every boot-time record that gives up prints its message and "Press a key"
// once and then waits: booted under SeaBIOS for a few seconds with nothing
// typed, the text must appear exactly once and the BIOS must not be asked
// for the next boot device. The four boots run side by side.
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/layout.h"
#include "tests/boot/vm.h"
#include "tests/support/scratch.h"

namespace {

struct record_case {
    const char *name;
    std::string code;    // the record, 512 bytes
    uint32_t loader_lba; // the boot sector's loader sector (0: as assembled)
    const char *message;
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string sector_of(const std::string &path)
{
    std::vector<unsigned char> b = read_file(path);
    return std::string(b.begin(), b.end());
}

} // namespace

TEST(KeyWait, EachRecordWaitsOnceForAKey)
{
    ASSERT_TRUE(require_tool("qemu-system-x86_64"));
    const std::string boot = sector_of(BOOT_BIN), mbr = sector_of(MBR_BIN),
                      gptmbr = sector_of(GPTMBR_BIN);
    ASSERT_EQ(boot.size(), 512u);
    ASSERT_EQ(mbr.size(), 512u);
    ASSERT_EQ(gptmbr.size(), 512u);
    const record_case cases[] = {
        // The assembled placeholder sector lies far beyond the 1 MiB disk.
        {"boot sector, read beyond the disk", boot, 0, "Disk error\r\n"},
        // Sector 1 is zeros: no loader signature.
        {"boot sector, no loader", boot, 1, "No loader\r\n"},
        {"MBR, no partitions", mbr, 0, "No active partition"},
        {"GPT MBR, no GPT", gptmbr, 0, "No GPT"},
    };
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<std::future<boot_run>> runs;
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string disk = cases[i].code + std::string(2047 * 512, '\0');
        if (cases[i].loader_lba) {
            for (int b = 0; b < 4; ++b) // the operands of the loader sector's number
                disk[BOOT_LBA_LOW_OFFSET + b] = static_cast<char>(cases[i].loader_lba >> (8 * b));
            for (int b = 0; b < 4; ++b)
                disk[BOOT_LBA_HIGH_OFFSET + b] = 0;
        }
        const std::string image = dir.path() + "/disk" + std::to_string(i) + ".img";
        ASSERT_TRUE(write_file(image, disk.data(), disk.size()));
        runs.push_back(std::async(std::launch::async, [image] {
            boot_options o;
            o.closing = ""; // run the whole time
            o.timeout_seconds = 6;
            return boot_image(image, o);
        }));
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        boot_run run = runs[i].get();
        EXPECT_EQ(count(run.serial, cases[i].message), 1u) << run.serial;
        EXPECT_EQ(count(run.serial, "Press a key"), 1u) << run.serial;
        EXPECT_FALSE(run.bios_gave_up) << run.bios_log;
        EXPECT_FALSE(run.powered_off);
    }
}
