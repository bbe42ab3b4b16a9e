// Installs with the real quintaro on NTFS (ntfs-3g, whole-disk image on a
// loop device of its own) and boots the image in the virtual PC.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/boot/vm.h"
#include "tests/support/scratch.h"

namespace {

const uint64_t FS_SIZE = 32 << 20;

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::string quintaro() { return QUINTARO_PATH; }

int run_quintaro(const std::string &args, std::string *out)
{
    return run_command(shell_quote(quintaro()) + " " + args, out);
}

bool have_tools()
{
    return require_tool("qemu-system-x86_64") && require_tool("mkfs.ntfs") &&
           require_tool("ntfs-3g");
}

// A fresh NTFS with the directory /boot/tk; returns its full path.
std::string make_ntfs(scratch_fs &fs)
{
    if (!fs.make(FS_SIZE, "mkfs.ntfs -q -F -f", "ntfs-3g", "permissions"))
        return "";
    std::string dir = fs.mount_point() + "/boot/tk";
    if (run_command("mkdir -p " + shell_quote(dir)) != 0)
        return "";
    return dir;
}

// Unmounts and detaches, so that the virtual PC sees the image file as the
// file system left it and nothing is cached on the host side.
void release(scratch_fs &fs)
{
    ASSERT_TRUE(fs.unmount()) << fs.last_output();
    fs.detach();
}

void reattach(scratch_fs &fs)
{
    ASSERT_TRUE(fs.attach()) << fs.last_output();
    ASSERT_TRUE(fs.mount("ntfs-3g", "permissions")) << fs.last_output();
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// The records of a 1024-byte ADV whose two copies must be equal and valid.
// Empty with *ok false when they are not.
std::vector<std::pair<int, std::string>> adv_records(const std::vector<unsigned char> &adv,
                                                     bool *ok)
{
    std::vector<std::pair<int, std::string>> records;
    *ok = false;
    if (adv.size() != 1024 || memcmp(adv.data(), adv.data() + 512, 512) != 0)
        return records;
    const unsigned char *c = adv.data();
    uint32_t sum = 0;
    for (int off = 4; off < 508; off += 4)
        sum += le32(c + off);
    if (le32(c) != 0x5A2D2FA5u || le32(c + 508) != 0xDD28BF64u || sum != 0xA3041767u)
        return records;
    size_t pos = 8;
    while (pos + 2 <= 508 && c[pos] != 0) {
        size_t len = c[pos + 1];
        if (pos + 2 + len > 508)
            return records;
        records.emplace_back(c[pos], std::string(reinterpret_cast<const char *>(c + pos + 2), len));
        pos += 2 + len;
    }
    for (; pos < 508; ++pos)
        if (c[pos] != 0)
            return records;
    *ok = true;
    return records;
}

std::vector<unsigned char> file_tail(const std::string &path)
{
    std::vector<unsigned char> all = read_file(path);
    if (all.size() < 1024)
        return {};
    return std::vector<unsigned char>(all.end() - 1024, all.end());
}

std::vector<unsigned char> pread_bytes(int fd, uint64_t offset, size_t count)
{
    std::vector<unsigned char> buf(count);
    if (pread(fd, buf.data(), count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count))
        return {};
    return buf;
}

// Follows the boot sector's loader pointer and the loader's extent table on
// the raw image (the file system starts at byte 0) and returns the device
// sector that holds loader image sector `wanted`, or 0.
uint64_t loader_sector_on_device(const std::string &image, unsigned wanted)
{
    int fd = open(image.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    std::vector<unsigned char> boot = pread_bytes(fd, 0, 512);
    uint64_t first =
        boot.empty() ? 0 : (static_cast<uint64_t>(le32(&boot[288])) << 32 | le32(&boot[282]));
    std::vector<uint64_t> sectors{first};
    std::vector<unsigned char> loader = pread_bytes(fd, first * 512, 512);
    if (loader.empty() || le32(&loader[24]) != 0x3EB202FEu) {
        close(fd);
        return 0;
    }
    // Slot k ends below byte 512 * (k + 1): it is read before it is needed.
    size_t table = 494;
    for (size_t slot = 0; slot < 192 && sectors.size() < 72 && sectors.size() <= wanted; ++slot) {
        const unsigned char *e = &loader[table + 10 * slot];
        uint64_t start = static_cast<uint64_t>(le32(e + 4)) << 32 | le32(e);
        unsigned count = le16(e + 8);
        for (unsigned i = 0; i < count; ++i) {
            sectors.push_back(start + i);
            std::vector<unsigned char> s = pread_bytes(fd, (start + i) * 512, 512);
            loader.insert(loader.end(), s.begin(), s.end());
        }
    }
    close(fd);
    return wanted < sectors.size() ? sectors[wanted] : 0;
}

} // namespace

// Install, boot twice, check the boot-time ADV write on the file, change
// the ADV with quintaro, boot again.
TEST(boot_ntfs, boot_once_is_shown_once_and_written_back)
{
    ASSERT_TRUE(have_tools());
    scratch_fs fs;
    std::string dir = make_ntfs(fs);
    ASSERT_FALSE(dir.empty());
    std::string out;
    ASSERT_EQ(run_quintaro("-i --once 'hello world' --menu-save linux " + shell_quote(dir), &out),
              0)
        << out;
    release(fs);

    boot_run first = boot_image(fs.image());
    ASSERT_TRUE(first.finished) << first.error << "\n" << first.serial;
    EXPECT_TRUE(has(first.serial, "TARVOKEN loader started")) << first.serial;
    EXPECT_TRUE(has(first.serial, "directory: /boot/tk\r\n")) << first.serial;
    EXPECT_FALSE(has(first.serial, "subvolume:")) << first.serial;
    EXPECT_TRUE(has(first.serial, "boot-once: hello world\r\n")) << first.serial;
    EXPECT_TRUE(has(first.serial, "menu-save: linux\r\n")) << first.serial;
    EXPECT_TRUE(has(first.serial, "boot-once command cleared")) << first.serial;

    boot_run second = boot_image(fs.image());
    ASSERT_TRUE(second.finished) << second.error << "\n" << second.serial;
    EXPECT_FALSE(has(second.serial, "boot-once")) << second.serial;
    EXPECT_TRUE(has(second.serial, "menu-save: linux\r\n")) << second.serial;

    reattach(fs);
    bool ok = false;
    auto records = adv_records(file_tail(dir + "/mevrodi.sys"), &ok);
    ASSERT_TRUE(ok) << "the loader file does not end with a valid ADV";
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], std::make_pair(2, std::string("linux")));

    ASSERT_EQ(run_quintaro("--once again " + shell_quote(dir), &out), 0) << out;
    release(fs);
    boot_run third = boot_image(fs.image());
    ASSERT_TRUE(third.finished) << third.error << "\n" << third.serial;
    EXPECT_TRUE(has(third.serial, "boot-once: again\r\n")) << third.serial;
    EXPECT_TRUE(has(third.serial, "menu-save: linux\r\n")) << third.serial;
}

// One sector per BIOS call still loads the whole loader.
TEST(boot_ntfs, stupid_mode_boots)
{
    ASSERT_TRUE(have_tools());
    scratch_fs fs;
    std::string dir = make_ntfs(fs);
    ASSERT_FALSE(dir.empty());
    std::string out;
    ASSERT_EQ(run_quintaro("-i --stupid --menu-save slow " + shell_quote(dir), &out), 0) << out;
    release(fs);
    boot_run run = boot_image(fs.image());
    ASSERT_TRUE(run.finished) << run.error << "\n" << run.serial;
    EXPECT_TRUE(has(run.serial, "directory: /boot/tk\r\n")) << run.serial;
    EXPECT_TRUE(has(run.serial, "menu-save: slow\r\n")) << run.serial;
}

// One changed byte in the installed loader: in a middle sector the loader's
// checksum refuses it, in the boot signature of its first sector the boot
// sector does, and then waits for a key, or after --raid-mode hands over to
// the next boot device at once. Either way the ADV is left alone.
TEST(boot_ntfs, damaged_loader_is_refused)
{
    ASSERT_TRUE(have_tools());
    struct damage {
        unsigned sector;
        unsigned offset;
        bool raid;
        const char *message;
    };
    const damage cases[] = {
        {36, 100, false, "Checksum error"},
        {0, 28, false, "No loader"},
        {0, 28, true, "No loader"},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(std::string(d.message) + (d.raid ? " with --raid-mode" : ""));
        scratch_fs fs;
        std::string dir = make_ntfs(fs);
        ASSERT_FALSE(dir.empty());
        std::string out;
        ASSERT_EQ(run_quintaro(std::string("-i --once keep ") + (d.raid ? "--raid-mode " : "") +
                                   shell_quote(dir),
                               &out),
                  0)
            << out;
        release(fs);

        uint64_t sector = loader_sector_on_device(fs.image(), d.sector);
        ASSERT_NE(sector, 0u) << "cannot follow the loader's extents on the image";
        int fd = open(fs.image().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char byte = 0;
        const off_t where = static_cast<off_t>(sector * 512 + d.offset);
        EXPECT_EQ(pread(fd, &byte, 1, where), 1);
        byte ^= 0x20;
        EXPECT_EQ(pwrite(fd, &byte, 1, where), 1);
        close(fd);

        boot_run run = boot_image(fs.image());
        ASSERT_TRUE(run.finished) << run.error << "\n" << run.serial;
        EXPECT_TRUE(has(run.serial, d.message)) << run.serial;
        EXPECT_FALSE(has(run.serial, "TARVOKEN loader started")) << run.serial;
        // INT 18h: the BIOS looks for the next boot device.
        EXPECT_EQ(has(run.bios_log, "enter handle_18"), d.raid) << run.bios_log;
        EXPECT_EQ(has(run.serial, boot_closing_line), !d.raid) << run.serial;

        reattach(fs);
        bool ok = false;
        auto records = adv_records(file_tail(dir + "/mevrodi.sys"), &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0], std::make_pair(1, std::string("keep")));
    }
}

namespace {

// The serial output as lines, with the menu's cursor movements (escape
// sequences) as line breaks: each row the menu draws is a line.
std::vector<std::string> drawn_lines(const std::string &serial)
{
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < serial.size(); ++i) {
        char c = serial[i];
        if (c == '\x1b' && i + 1 < serial.size() && serial[i + 1] == '[') {
            i += 2;
            while (i < serial.size() && !isalpha(static_cast<unsigned char>(serial[i])))
                ++i;
            lines.emplace_back();
        } else if (c == '\n') {
            lines.emplace_back();
        } else if (c != '\r') {
            lines.back() += c;
        }
    }
    return lines;
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

bool put_text(const std::string &path, const std::string &text)
{
    return write_file(path, text.data(), text.size());
}

// A fresh NTFS with the loader installed in /boot/tk, entries in
// /loader/entries (each a title and a kernel that is not there) and conf
// as /loader/loader.conf; left unmounted. False after a failed assertion.
bool install_with_entries(scratch_fs &fs, const std::vector<std::string> &ids,
                          const std::string &conf)
{
    std::string dir = make_ntfs(fs);
    EXPECT_FALSE(dir.empty());
    if (dir.empty())
        return false;
    std::string out;
    EXPECT_EQ(run_quintaro("-i " + shell_quote(dir), &out), 0) << out;
    const std::string entries = fs.mount_point() + "/loader/entries";
    EXPECT_EQ(run_command("mkdir -p " + shell_quote(entries)), 0);
    for (const std::string &id : ids) {
        const std::string v = id.substr(id.rfind('-', id.rfind('-') - 1) + 1);
        EXPECT_TRUE(put_text(entries + "/" + id + ".conf", "title Debian " + v + "\nversion " + v +
                                                               "\nlinux /vmlinuz-" + v + "\n"));
    }
    EXPECT_TRUE(put_text(fs.mount_point() + "/loader/loader.conf", conf));
    EXPECT_TRUE(fs.unmount()) << fs.last_output();
    fs.detach();
    return !testing::Test::HasFailure();
}

} // namespace

// 44 entries, listed by NTFS in name order: the newest kernel (first in
// the menu, last by name) and the default (also late by name) are both on
// the first screen, the window's rows are the first 20 in menu order and
// the entries below it are counted.
TEST(boot_ntfs, menu_of_44_entries_shows_newest_and_default)
{
    ASSERT_TRUE(have_tools());
    std::vector<std::string> ids;
    for (int n = 10; n <= 53; ++n)
        ids.push_back("debian-6.1.0-" + std::to_string(n));
    scratch_fs fs;
    ASSERT_TRUE(install_with_entries(fs, ids, "default debian-6.1.0-50\ntimeout 30\n"));

    boot_options o;
    o.closing = "Up and down or 1-9 choose";
    boot_run run = boot_image(fs.image(), o);
    ASSERT_TRUE(run.finished) << run.error << "\n" << run.serial;
    std::vector<std::string> lines = drawn_lines(run.serial);
    EXPECT_TRUE(has_line(lines, "TARVOKEN boot menu")) << run.serial;
    EXPECT_TRUE(has_line(lines, "  1  Debian 6.1.0-53")) << run.serial;
    EXPECT_TRUE(has_line(lines, "> 4  Debian 6.1.0-50")) << run.serial;
    EXPECT_TRUE(has_line(lines, "     Debian 6.1.0-34")) << run.serial;
    EXPECT_FALSE(has_line(lines, "     Debian 6.1.0-33")) << run.serial;
    EXPECT_TRUE(has_line(lines, "  v 24 more below")) << run.serial;
    EXPECT_FALSE(has(run.serial, "not shown")) << run.serial;
}

// timeout 0 boots at once, but a key that is waiting on the serial port
// opens the menu, which then waits (no countdown) and has taken the key:
// typed at power-on, before the loader sets the port up, or once the
// loader has said that it started.
TEST(boot_ntfs, key_waiting_at_timeout_0_opens_the_menu)
{
    ASSERT_TRUE(have_tools());
    scratch_fs fs;
    ASSERT_TRUE(install_with_entries(fs, {"debian-6.1.0-18"}, "timeout 0\n"));
    for (const char *when : {"", "TARVOKEN loader started"}) {
        SCOPED_TRACE(std::string("key sent after '") + when + "'");
        boot_options o;
        o.steps = {{when, "x"}};
        o.closing = "Up and down or 1-9 choose";
        o.timeout_seconds = 30;
        boot_run run = boot_image(fs.image(), o);
        ASSERT_TRUE(run.finished) << run.error << "\n" << run.serial;
        EXPECT_TRUE(has(run.serial, "TARVOKEN boot menu")) << run.serial;
        EXPECT_FALSE(has(run.serial, "Booting")) << run.serial;
    }
}
