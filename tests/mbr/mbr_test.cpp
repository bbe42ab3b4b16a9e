// The master boot record on disks partitioned by sfdisk, booted under
// SeaBIOS. Each partition's first sector is the probe (probe.asm), which
// prints which partition it is and the registers it was started with.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/vm.h"
#include "tests/support/scratch.h"

namespace {

// Builds disk images with a DOS partition table, puts a boot record and a marked probe sector into
// each, boots them and compares the serial text with an exact string. A case calls make first,
// because that creates the image that poke and boot use. Bytes of the table are changed only after
// that, and boot comes last. The probe prints the partition's mark and the registers, so one
// comparison shows both which sector was started and how it was entered.
const std::string mbr_bin = MBR_BIN;         // extended reads where the BIOS has them
const std::string mbr_chs_bin = MBR_CHS_BIN; // CHS reads only
const std::string probe_bin = PROBE_BIN;

const std::string closing = "\r\nPress a key\r\n";

struct part {
    uint32_t start, size;
    bool active;
};

// The file must exist already: it is opened without O_CREAT, and without O_TRUNC, so the bytes
// around the data stay. A short write counts as a failure. Nothing is reported here, so the
// callers add the test failure.
bool write_at(const std::string &path, uint64_t offset, const std::vector<unsigned char> &data)
{
    scoped_fd fd(open(path.c_str(), O_WRONLY));
    return fd.get() >= 0 && pwrite(fd.get(), data.data(), data.size(),
                                   static_cast<off_t>(offset)) == static_cast<ssize_t>(data.size());
}

// A disk image: sfdisk's table, the record's code in the first 440 bytes,
// and the probe, marked '1', '2', ... in the order of the table, at the
// start of each partition.
class test_disk {
public:
    // The steps build on each other: sfdisk writes the table, the record's code then goes over the
    // first 440 bytes only, and the probes come last, in sectors the table gives to the
    // partitions.
    bool make(const std::vector<part> &parts, uint64_t size_mib, const std::string &mbr,
              bool probe_signature = true)
    {
        if (!require_tool("sfdisk") || !require_tool("dd") || !require_tool("truncate") ||
            !require_tool("qemu-system-x86_64"))
            return false;
        if (dir_.path().empty()) {
            ADD_FAILURE() << "no scratch directory";
            return false;
        }
        image_ = dir_.path() + "/disk.img";
        std::string script = "label: dos\n";
        for (const part &p : parts)
            script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) +
                      ", type=83" + (p.active ? ", bootable" : "") + "\n";
        const std::string script_path = dir_.path() + "/table.sfdisk";
        std::string out;
        // The chain stops at the first step that fails. The dd copies 440 bytes because the disk
        // signature and, from byte 446, the table follow them; without conv=notrunc it would cut
        // the image down to those 440 bytes.
        if (!write_file(script_path, script.data(), script.size()) ||
            run_command("truncate -s " + std::to_string(size_mib) + "M " + shell_quote(image_),
                        &out) != 0 ||
            run_command("sfdisk -q " + shell_quote(image_) + " < " + shell_quote(script_path),
                        &out) != 0 ||
            run_command("dd if=" + shell_quote(mbr) + " of=" + shell_quote(image_) +
                            " bs=440 count=1 conv=notrunc status=none",
                        &out) != 0) {
            ADD_FAILURE() << "making the disk: " << out;
            return false;
        }
        std::vector<unsigned char> probe = read_file(probe_bin);
        if (probe.size() != 512) {
            ADD_FAILURE() << "probe sector missing: " << probe_bin;
            return false;
        }
        // Clears the 0x55AA at the end of the sector, so the record finds a partition that holds
        // code but no boot signature.
        if (!probe_signature)
            probe[510] = probe[511] = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            // Byte 2 of the probe is its mark. A digit is enough because a DOS table has four
            // entries.
            probe[2] = static_cast<unsigned char>('1' + i);
            // Widened before the multiplication: in 32 bits, start * 512 would wrap from sector
            // 8388608, which is 4 GiB, and the probe would land in the wrong place.
            if (!write_at(image_, uint64_t{parts[i].start} * 512, probe)) {
                ADD_FAILURE() << "writing the probe";
                return false;
            }
        }
        return true;
    }

    // Changes bytes of the first sector (the table) after sfdisk wrote it.
    bool poke(uint64_t offset, const std::vector<unsigned char> &bytes)
    {
        bool ok = write_at(image_, offset, bytes);
        if (!ok)
            ADD_FAILURE() << "patching the table";
        return ok;
    }

    const std::string &image() const { return image_; }

private:
    scratch_dir dir_;
    std::string image_;
};

// The offsets of entry i's flag and start LBA in the first sector.
uint64_t flag_at(int i) { return 446 + 16 * i; }
// For entry 1 this is 446 + 16 + 8 = 470. i runs from 0 to 3; a fifth entry would begin at 510, on
// the boot signature.
uint64_t lba_at(int i) { return 446 + 16 * i + 8; }

std::string boot(const test_disk &disk)
{
    // The checks are EXPECT, which lets the function go on and return what was printed, so the
    // caller's comparison still shows the text of a run that did not finish.
    boot_run run = boot_image(disk.image(), false, 30);
    EXPECT_TRUE(run.finished) << run.error << "\nserial: " << run.serial;
    EXPECT_FALSE(run.bios_gave_up) << run.bios_log;
    return run.serial;
}

const std::vector<part> three_second_active = {
    {2048, 2048, false}, {4096, 8192, true}, {12288, 2048, false}};

// The fourth entry, beyond cylinder 255 (the cylinder's top bits in CL).
const std::vector<part> far_fourth_active = {
    {2048, 2048, false}, {8192, 2048, false}, {20000, 2048, false}, {300000, 8192, true}};

} // namespace

// Only the first 440 bytes of the record reach a disk in make, so code or data at 440 to 509 would
// be lost there; those bytes belong to the disk signature and the table.
TEST(Mbr, Layout)
{
    for (const std::string &path : {mbr_bin, mbr_chs_bin}) {
        std::vector<unsigned char> b = read_file(path);
        ASSERT_EQ(b.size(), 512u) << path;
        for (size_t i = 440; i < 510; ++i)
            EXPECT_EQ(b[i], 0) << path << " byte " << i;
        EXPECT_EQ(b[510], 0x55) << path;
        EXPECT_EQ(b[511], 0xAA) << path;
    }
}

TEST(MbrBoot, StartsTheActivePartition)
{
    test_disk disk;
    ASSERT_TRUE(disk.make(three_second_active, 16, mbr_bin));
    // SI and BP point at the active entry in the record's copy at 0x600: entry 1 lies at 446 + 16
    // = 0x1CE, hence 07CE. The start, 4096, is 0x1000.
    EXPECT_EQ(boot(disk), "probe 2 dl=0080 ds=0000 si=07CE bp=07CE es=0000 di=0000 sp=7C00 "
                          "lba=00001000" +
                              closing);
}

TEST(MbrBoot, FarPartitionWithExtendedAndWithCHSReads)
{
    for (const std::string &mbr : {mbr_bin, mbr_chs_bin}) {
        test_disk disk;
        ASSERT_TRUE(disk.make(far_fourth_active, 200, mbr));
        // Entry 3 lies at 446 + 48 = 0x1EE, hence 07EE, and 300000 is 0x493E0. Both records must
        // give the same text, whichever way they read the sector.
        EXPECT_EQ(boot(disk), "probe 4 dl=0080 ds=0000 si=07EE bp=07EE es=0000 di=0000 sp=7C00 "
                              "lba=000493E0" +
                                  closing)
            << mbr;
    }
}

// ES:DI reach the partition's sector as the BIOS gave them to the record.
TEST(MbrBoot, PassesOnTheBiosEsDi)
{
    scratch_dir dir;
    ASSERT_FALSE(dir.path().empty());
    std::vector<unsigned char> probe = read_file(probe_bin);
    ASSERT_EQ(probe.size(), 512u);
    // The probe becomes sector 0 of a 1 MiB disk of zeros, so the BIOS starts it directly and it
    // prints the ES:DI that a record would be given.
    probe.resize(1 << 20);
    const std::string direct = dir.path() + "/direct.img";
    ASSERT_TRUE(write_file(direct, probe.data(), probe.size()));
    boot_run run = boot_image(direct, false, 30);
    ASSERT_TRUE(run.finished) << run.error;
    const size_t at = run.serial.find(" es=");
    ASSERT_NE(at, std::string::npos) << run.serial;
    const std::string es_di = run.serial.substr(at, 16); // " es=XXXX di=XXXX"

    test_disk disk;
    ASSERT_TRUE(disk.make(three_second_active, 16, mbr_bin));
    // Only the ES:DI part is looked for, since the mark and the other registers depend on how the
    // probe was started.
    EXPECT_NE(boot(disk).find(es_di), std::string::npos) << es_di;
}

TEST(MbrBoot, Failures)
{
    struct tc {
        const char *name;
        // parts and mbr are references, so the vectors named in the table below have to be
        // declared before it and outlive it.
        const std::vector<part> &parts;
        uint64_t size_mib;
        const std::string &mbr;
        bool probe_signature;
        std::vector<std::pair<uint64_t, std::vector<unsigned char>>> pokes;
        const char *message;
    };
    const std::vector<part> none_active = {
        {2048, 2048, false}, {4096, 8192, false}, {12288, 2048, false}};
    const std::vector<part> no_parts;
    const std::vector<unsigned char> beyond = {0xff, 0xff, 0xff, 0x7f};
    // Sector 262144 is 128 MiB into a 200 MiB disk, between the end of the third partition (22048)
    // and the start of the fourth (300000). The read succeeds and finds zeros, so the signature
    // check must refuse it, not the disk.
    const std::vector<unsigned char> zeros_in_reach = {0x00, 0x00, 0x04, 0x00}; // 262144
    const tc cases[] = {
        {"no active partition", none_active, 16, mbr_bin, true, {}, "No active partition"},
        {"no partitions", no_parts, 16, mbr_bin, true, {}, "No active partition"},
        {"a flag 0x7F after the active one",
         three_second_active,
         16,
         mbr_bin,
         true,
         {{flag_at(2), {0x7f}}},
         "Invalid partition table"},
        {"a flag 0x81 before the active one",
         three_second_active,
         16,
         mbr_bin,
         true,
         {{flag_at(0), {0x81}}},
         "Invalid partition table"},
        {"a flag 0x01 in an empty entry",
         three_second_active,
         16,
         mbr_bin,
         true,
         {{flag_at(3), {0x01}}},
         "Invalid partition table"},
        {"two active",
         three_second_active,
         16,
         mbr_bin,
         true,
         {{flag_at(0), {0x80}}},
         "Invalid partition table"},
        {"no 0x55AA in the partition's sector",
         three_second_active,
         16,
         mbr_bin,
         false,
         {},
         "Missing operating system"},
        {"CHS: no 0x55AA in the partition's sector",
         far_fourth_active,
         200,
         mbr_chs_bin,
         false,
         {},
         "Missing operating system"},
        {"CHS: a zero sector in reach",
         far_fourth_active,
         200,
         mbr_chs_bin,
         true,
         {{lba_at(3), zeros_in_reach}},
         "Missing operating system"},
        {"start beyond the disk",
         three_second_active,
         16,
         mbr_bin,
         true,
         {{lba_at(1), beyond}},
         "Error loading operating system"},
        {"CHS: start beyond cylinder 1023",
         far_fourth_active,
         200,
         mbr_chs_bin,
         true,
         {{lba_at(3), beyond}},
         "Error loading operating system"},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        test_disk disk;
        ASSERT_TRUE(disk.make(c.parts, c.size_mib, c.mbr, c.probe_signature));
        for (const auto &p : c.pokes)
            ASSERT_TRUE(disk.poke(p.first, p.second));
        // The whole output is compared, so a message printed twice, or anything before it, fails
        // the case too.
        EXPECT_EQ(boot(disk), c.message + closing);
    }
}
