// The GPT master boot record on disks partitioned by sfdisk (label: gpt),
// booted under SeaBIOS. Each partition's first sector is the probe
// (probe.asm built with -DENTRY), which prints which partition it is, the
// registers it was started with, the legacy-style entry at DS:SI and the
// 64-bit starting LBA of the GPT entry at ES:DI.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/vm.h"
#include "tests/support/scratch.h"

namespace {

const std::string gptmbr_bin = GPTMBR_BIN;
const std::string probe_bin = PROBE_ENTRY_BIN;

const std::string closing = "\r\nPress a key\r\n";

// Where the header and sfdisk's entry array lie on a disk of 512-byte
// sectors.
constexpr uint64_t header_at = 512;
constexpr uint64_t array_at = 1024;
constexpr uint64_t entry_size = 128;

struct part {
    uint64_t start, size;
    bool bootable;
};

using bytes = std::vector<unsigned char>;

bytes le(uint64_t v, int n)
{
    bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return b;
}

std::string hex(const bytes &b)
{
    std::string s;
    char buf[3];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02X", c);
        s += buf;
    }
    return s;
}

std::string hex64(uint64_t v)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(v));
    return buf;
}

// A GPT disk image: sfdisk's table, the record's code in the first 440
// bytes, and the probe, marked '1', '2', ... in table order, at the start of
// each partition.
class gpt_disk {
public:
    bool make(const std::vector<part> &parts, const std::string &size, bool probe_signature = true)
    {
        if (!require_tool("sfdisk") || !require_tool("dd") || !require_tool("truncate") ||
            !require_tool("qemu-system-x86_64"))
            return false;
        if (dir_.path().empty()) {
            ADD_FAILURE() << "no scratch directory";
            return false;
        }
        image_ = dir_.path() + "/disk.img";
        std::string script = "label: gpt\n";
        for (const part &p : parts)
            script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.size) +
                      ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n";
        const std::string script_path = dir_.path() + "/table.sfdisk";
        std::string out;
        if (!write_file(script_path, script.data(), script.size()) ||
            run_command("truncate -s " + size + " " + shell_quote(image_), &out) != 0 ||
            run_command("sfdisk -q " + shell_quote(image_) + " < " + shell_quote(script_path),
                        &out) != 0) {
            ADD_FAILURE() << "making the disk: " << out;
            return false;
        }
        for (size_t i = 0; i < parts.size(); ++i)
            if (parts[i].bootable &&
                run_command("sfdisk -q --part-attrs " + shell_quote(image_) + " " +
                                std::to_string(i + 1) + " LegacyBIOSBootable",
                            &out) != 0) {
                ADD_FAILURE() << "setting the attribute: " << out;
                return false;
            }
        if (run_command("dd if=" + shell_quote(gptmbr_bin) + " of=" + shell_quote(image_) +
                            " bs=440 count=1 conv=notrunc status=none",
                        &out) != 0) {
            ADD_FAILURE() << "writing the record: " << out;
            return false;
        }
        bytes probe = read_file(probe_bin);
        if (probe.size() != 512) {
            ADD_FAILURE() << "probe sector missing: " << probe_bin;
            return false;
        }
        if (!probe_signature)
            probe[510] = probe[511] = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            probe[2] = static_cast<unsigned char>('1' + i);
            if (!poke(parts[i].start * 512, probe))
                return false;
        }
        return true;
    }

    bool poke(uint64_t offset, const bytes &data)
    {
        scoped_fd fd(open(image_.c_str(), O_WRONLY));
        bool ok = fd.get() >= 0 &&
                  pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)) ==
                      static_cast<ssize_t>(data.size());
        if (!ok)
            ADD_FAILURE() << "writing at " << offset;
        return ok;
    }

    bytes peek(uint64_t offset, size_t n) const
    {
        bytes b(n);
        scoped_fd fd(open(image_.c_str(), O_RDONLY));
        if (fd.get() < 0 ||
            pread(fd.get(), b.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
            ADD_FAILURE() << "reading at " << offset;
        return b;
    }

    const std::string &image() const { return image_; }

private:
    scratch_dir dir_;
    std::string image_;
};

std::string boot(const gpt_disk &disk)
{
    boot_run run = boot_image(disk.image(), false, 30);
    EXPECT_TRUE(run.finished) << run.error << "\nserial: " << run.serial;
    EXPECT_FALSE(run.bios_gave_up) << run.bios_log;
    return run.serial;
}

// What the probe of partition n (1-based, p its table entry) prints when
// the record hands over to it: DS:SI at the made-up entry over the disk's
// first table entry (whose CHS end stays), ES:DI at the GPT entry in the
// array after 0000:7C00.
std::string expected_probe(const gpt_disk &disk, int n, const part &p, uint64_t stride = entry_size)
{
    char di[5];
    snprintf(di, sizeof di, "%04X", static_cast<unsigned>(0x200 + (n - 1) * stride));
    bytes entry = {0x80, 0xFE, 0xFF, 0xFF, 0xEE};
    bytes chs_end = disk.peek(446 + 5, 3);
    entry.insert(entry.end(), chs_end.begin(), chs_end.end());
    bytes lba = le(p.start, 4), count = le(p.size, 4);
    entry.insert(entry.end(), lba.begin(), lba.end());
    entry.insert(entry.end(), count.begin(), count.end());
    char low[9];
    snprintf(low, sizeof low, "%08X", static_cast<unsigned>(p.start & 0xffffffffu));
    return "probe " + std::to_string(n) + " dl=0080 ds=0000 si=07BE bp=07BE es=07C0 di=" + di +
           " sp=7C00 lba=" + low + " entry=" + hex(entry) + " gpt=" + hex64(p.start) + closing;
}

const std::vector<part> three_second_bootable = {
    {2048, 2048, false}, {4096, 8192, true}, {12288, 2048, false}};

} // namespace

TEST(GptMbr, Layout)
{
    bytes b = read_file(gptmbr_bin);
    ASSERT_EQ(b.size(), 512u);
    for (size_t i = 440; i < 510; ++i)
        EXPECT_EQ(b[i], 0) << "byte " << i;
    EXPECT_EQ(b[510], 0x55);
    EXPECT_EQ(b[511], 0xAA);
}

TEST(GptMbrBoot, StartsTheLegacyBootablePartition)
{
    gpt_disk disk;
    ASSERT_TRUE(disk.make(three_second_bootable, "16M"));
    EXPECT_EQ(boot(disk), expected_probe(disk, 2, three_second_bootable[1]));
}

// Of two bootable entries the first starts; one whose type GUID is zero is
// not in use and is passed over.
TEST(GptMbrBoot, TheFirstBootableEntryInUse)
{
    const std::vector<part> two = {{2048, 2048, false}, {4096, 8192, true}, {12288, 2048, true}};
    {
        gpt_disk disk;
        ASSERT_TRUE(disk.make(two, "16M"));
        EXPECT_EQ(boot(disk), expected_probe(disk, 2, two[1]));
    }
    gpt_disk disk;
    ASSERT_TRUE(disk.make(two, "16M"));
    ASSERT_TRUE(disk.poke(array_at + entry_size, bytes(16, 0)));
    EXPECT_EQ(boot(disk), expected_probe(disk, 3, two[2]));
}

// A partition that starts beyond 2 TiB: the legacy entry holds the low 32
// bits, the GPT entry the whole start, and the record read the right sector.
TEST(GptMbrBoot, StartBeyondThirtyTwoBits)
{
    const uint64_t far = (uint64_t{1} << 32) + 2048;
    const std::vector<part> parts = {{2048, 2048, false}, {far, 4096, true}};
    gpt_disk disk;
    ASSERT_TRUE(disk.make(parts, "3T"));
    EXPECT_EQ(boot(disk), expected_probe(disk, 2, parts[1]));
}

// Entries in another stride than sfdisk's 128 bytes: the array rewritten
// with 136-byte entries.
TEST(GptMbrBoot, EntriesOfAnotherSize)
{
    const std::vector<part> third = {{2048, 2048, false}, {4096, 8192, false}, {12288, 2048, true}};
    gpt_disk disk;
    ASSERT_TRUE(disk.make(third, "16M"));
    bytes array = disk.peek(array_at, 128 * entry_size), wide(128 * 136, 0);
    for (size_t i = 0; i < 128; ++i)
        std::copy(array.begin() + static_cast<long>(i * entry_size),
                  array.begin() + static_cast<long>((i + 1) * entry_size),
                  wide.begin() + static_cast<long>(i * 136));
    ASSERT_TRUE(disk.poke(array_at, wide));
    ASSERT_TRUE(disk.poke(header_at + 84, le(136, 4)));
    EXPECT_EQ(boot(disk), expected_probe(disk, 3, third[2], 136));
}

// The largest array the record reads, 127 sectors; all but sfdisk's 128
// entries are the zeros before the first partition.
TEST(GptMbrBoot, ArrayOfTheLargestSize)
{
    gpt_disk disk;
    ASSERT_TRUE(disk.make(three_second_bootable, "16M"));
    ASSERT_TRUE(disk.poke(header_at + 80, le(127 * 512 / entry_size, 4)));
    EXPECT_EQ(boot(disk), expected_probe(disk, 2, three_second_bootable[1]));
}

TEST(GptMbrBoot, Failures)
{
    struct tc {
        const char *name;
        std::vector<part> parts;
        bool probe_signature;
        std::vector<std::pair<uint64_t, bytes>> pokes;
        const char *message;
    };
    const std::vector<part> none = {{2048, 2048, false}, {4096, 8192, false}};
    const auto &p = three_second_bootable;
    const uint64_t second_start = array_at + entry_size + 32;
    const tc cases[] = {
        {"no bootable partition", none, true, {}, "No legacy bootable partition"},
        {"no signature",
         p,
         true,
         {{header_at, {'E', 'F', 'I', ' ', 'T', 'R', 'A', 'P'}}},
         "No GPT"},
        {"no GPT at all", p, true, {{header_at, bytes(512, 0)}}, "No GPT"},
        {"header size 91", p, true, {{header_at + 12, le(91, 4)}}, "No GPT"},
        {"entry size 120", p, true, {{header_at + 84, le(120, 4)}}, "No GPT"},
        {"entry size 132", p, true, {{header_at + 84, le(132, 4)}}, "No GPT"},
        {"entry size with a high word", p, true, {{header_at + 84, le(0x10080, 4)}}, "No GPT"},
        {"no entries", p, true, {{header_at + 80, le(0, 4)}}, "No GPT"},
        {"an array over 127 sectors", p, true, {{header_at + 80, le(127 * 4 + 1, 4)}}, "No GPT"},
        {"a count beyond 32 bits in bytes",
         p,
         true,
         {{header_at + 80, le(0x02000001, 4)}},
         "No GPT"},
        {"entries at LBA 1", p, true, {{header_at + 72, le(1, 8)}}, "No GPT"},
        {"no 0x55AA in the partition's sector", p, false, {}, "Missing operating system"},
        {"start beyond the disk",
         p,
         true,
         {{second_start, le(0x7fffffff, 8)}},
         "Error loading operating system"},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.name);
        gpt_disk disk;
        ASSERT_TRUE(disk.make(c.parts, "16M", c.probe_signature));
        for (const auto &k : c.pokes)
            ASSERT_TRUE(disk.poke(k.first, k.second));
        EXPECT_EQ(boot(disk), c.message + closing);
    }
}
