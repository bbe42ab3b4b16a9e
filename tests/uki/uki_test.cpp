// Unified kernel images on the host build of the loader's source: the PE
// section table read from hostile headers, the os-release values, the
// menu entry made of the sections, and the uki line of an entry file.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "images/entries/entries.h"
#include "images/entries/uki.h"
}

namespace {

// Stores the low 16 bits of v in little-endian order, the byte order of PE fields. The caller
// makes sure that at + 1 lies inside b.
void put16(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    b[at] = v & 0xff;
    b[at + 1] = v >> 8 & 0xff;
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

// One row of the section table: virt is the size in memory, raw the size in the file and offset
// the place in the file. The name may have at most 8 characters, since image copies it unchecked
// into an 8-byte field.
struct section {
    std::string name;
    uint32_t virt, raw, offset;
};

// A PE image: MZ header, signature at 0x80, an optional header of 240
// bytes, then the section table; file_size bytes in all.
std::vector<uint8_t> image(const std::vector<section> &sections, uint32_t file_size = 0x10000,
                           uint16_t machine = 0x8664)
{
    std::vector<uint8_t> b(file_size);
    b[0] = 'M';
    b[1] = 'Z';
    // The field at 0x3c holds the position of the PE signature; the fields below are placed
    // relative to it.
    put32(b, 0x3c, 0x80);
    memcpy(&b[0x80], "PE\0\0", 4);
    put16(b, 0x84, machine);
    put16(b, 0x86, static_cast<uint32_t>(sections.size()));
    // The size of the optional header tells a parser where the section table starts: 0x80 + 24 +
    // 240 = 0x188, where 24 is the signature and the file header.
    put16(b, 0x94, 240);
    size_t at = 0x80 + 24 + 240;
    for (const auto &s : sections) {
        memcpy(&b[at], s.name.data(), s.name.size());
        put32(b, at + 8, s.virt);
        put32(b, at + 16, s.raw);
        put32(b, at + 20, s.offset);
        // A section header takes 40 bytes, so the five sections of good end at 0x188 + 200 =
        // 0x250, well inside even the 0x300-byte file used below.
        at += 40;
    }
    return b;
}

// Hands the parser the first bytes of b but the length of the whole file, so section ranges are
// judged against the file and header reads against the head. With the exact-size block, a memory
// checker can notice a read past the head.
int parse(const std::vector<uint8_t> &b, uki_layout &l)
{
    // The head alone, in a heap block of its exact size.
    uint32_t head = static_cast<uint32_t>(std::min<size_t>(b.size(), UKI_HEAD_SIZE));
    std::unique_ptr<uint8_t[]> copy(new uint8_t[head]);
    memcpy(copy.get(), b.data(), head);
    return uki_layout_parse(copy.get(), head, b.size(), &l);
}

// A valid layout that the refusal cases damage one field at a time. The sizes differ on purpose:
// .osrel has a virtual size below its raw size, and .initrd has a virtual size of 0, so the test
// can tell which one was taken.
const std::vector<section> good = {{".text", 0x100, 0x200, 0x400},
                                   {".osrel", 0x30, 0x200, 0x600},
                                   {".cmdline", 0x10, 0x200, 0x800},
                                   {".linux", 0x5000, 0x5000, 0x1000},
                                   {".initrd", 0, 0x1000, 0x6000}};

TEST(UkiLayout, FindsTheSections)
{
    uki_layout l;
    ASSERT_EQ(parse(image(good), l), UKI_OK);
    EXPECT_EQ(l.section[UKI_OSREL].offset, 0x600u);
    EXPECT_EQ(l.section[UKI_OSREL].size, 0x30u);    // the virtual size
    EXPECT_EQ(l.section[UKI_INITRD].size, 0x1000u); // no virtual size: the raw one
    EXPECT_EQ(l.section[UKI_LINUX].offset, 0x1000u);
    EXPECT_EQ(l.section[UKI_UNAME].size, 0u); // absent
}

TEST(UkiLayout, HostileHeadersAreRefused)
{
    // Several values aim at 32-bit sums: 0xfffffff0 + 24 wraps to 8, and 0xffffff00 + 0x200 wraps
    // to 0x100, so a wrapped check would accept them. Others are plainly too large: 0xf000 +
    // 0x5000 = 0x14000 exceeds the 0x10000-byte file.
    struct {
        const char *what;
        std::vector<uint8_t> b;
        int expected;
    } cases[] = {
        {"too short", std::vector<uint8_t>(0x20, 'M'), UKI_E_NOTPE},
        {"not MZ",
         [] {
             auto b = image(good);
             b[0] = 'X';
             return b;
         }(),
         UKI_E_NOTPE},
        {"signature past the head",
         [] {
             auto b = image(good);
             put32(b, 0x3c, 0xfffffff0);
             return b;
         }(),
         UKI_E_NOTPE},
        {"arm64", image(good, 0x10000, 0xaa64), UKI_E_MACHINE},
        {"too many sections for the head",
         [] {
             auto b = image(good);
             put16(b, 0x86, 0xffff);
             return b;
         }(),
         UKI_E_BAD},
        {"optional header past the head",
         [] {
             auto b = image(good);
             put16(b, 0x94, 0xfff0);
             return b;
         }(),
         UKI_E_BAD},
        {"section past the file's end",
         image({{".osrel", 0x30, 0x200, 0x600}, {".linux", 0x5000, 0x5000, 0xf000}}), UKI_E_BAD},
        {"section offset past the file",
         image({{".osrel", 0x30, 0x200, 0xffffff00}, {".linux", 0x10, 0x10, 0x1000}}), UKI_E_BAD},
        {"no .linux", image({{".osrel", 0x30, 0x200, 0x600}}), UKI_E_NOLINUX},
        {"no .osrel", image({{".linux", 0x10, 0x10, 0x1000}}), UKI_E_NOOSREL},
        {"a file smaller than its head", image(good, 0x300), UKI_E_BAD},
        {"a command line the loader would cut",
         image({{".osrel", 0x30, 0x200, 0x600},
                {".cmdline", 1024, 1024, 0x800},
                {".linux", 0x10, 0x10, 0x1000}}),
         UKI_E_CMDLINE},
    };
    for (auto &c : cases) {
        uki_layout l;
        // The label names the failing row, since all rows share this one line.
        EXPECT_EQ(parse(c.b, l), c.expected) << c.what;
    }
}

std::string value(const std::string &osrel, const char *key, uint32_t size = 64)
{
    std::unique_ptr<char[]> copy(new char[osrel.size()]);
    memcpy(copy.get(), osrel.data(), osrel.size());
    std::vector<char> out(size);
    int32_t n =
        uki_osrel_value(copy.get(), static_cast<uint32_t>(osrel.size()), key, out.data(), size);
    return n < 0 ? "<none>" : std::string(out.data(), static_cast<size_t>(n));
}

TEST(UkiOsRelease, Values)
{
    // Covers leading blanks, a carriage return, both kinds of quotes with escapes, a key that
    // merely begins with IMAGE_ID, a comment line, and a last line without a newline.
    const std::string osrel = "NAME=Debian\n  ID=debian\r\nPRETTY_NAME=\"Debian \\\"12\\\"\"\n"
                              "VERSION_ID='12'\nIMAGE_IDX=no\n#IMAGE_ID=commented\nLONG=0123456789";
    EXPECT_EQ(value(osrel, "NAME"), "Debian");
    EXPECT_EQ(value(osrel, "ID"), "debian");
    EXPECT_EQ(value(osrel, "PRETTY_NAME"), "Debian \"12\"");
    EXPECT_EQ(value(osrel, "VERSION_ID"), "12");
    EXPECT_EQ(value(osrel, "IMAGE_ID"), "<none>");
    EXPECT_EQ(value(osrel, "LONG", 8), "<none>"); // does not fit
    // Ten characters fit a buffer of 11, which leaves one byte for a terminator.
    EXPECT_EQ(value(osrel, "LONG", 11), "0123456789");
    // The length 10 is given explicitly because a string built from the literal alone would stop
    // at the NUL.
    EXPECT_EQ(value(std::string("ID=a\0ID2=b", 10), "ID2"), "<none>"); // a NUL ends the text
}

struct made {
    bool shown;
    boot_entry e;
};

// Builds a menu entry from section texts passed by pointer and length; shown is true when
// uki_entry returns 1. The entry starts zeroed, so fields left unset read as empty strings.
made entry(const std::string &name, const std::string &osrel, const std::string &uname,
           const std::string &cmdline)
{
    made m{};
    m.shown = uki_entry(&m.e, name.data(), static_cast<uint32_t>(name.size()), osrel.data(),
                        static_cast<uint32_t>(osrel.size()), uname.data(),
                        static_cast<uint32_t>(uname.size()), cmdline.data(),
                        static_cast<uint32_t>(cmdline.size())) == 1;
    return m;
}

TEST(UkiEntry, TitleVersionSortKeyAndCommandLine)
{
    // The .uname release wins over VERSION_ID in both title and version, and loses its newline. In
    // the options the inner newline becomes a space and the trailing blank goes.
    auto m = entry("debian-6.1.efi", "PRETTY_NAME=\"Debian 12\"\nID=debian\nVERSION_ID=12\n",
                   "6.1.0-18-amd64\n", "root=/dev/sda2\nquiet \n\0junk");
    ASSERT_TRUE(m.shown);
    EXPECT_STREQ(m.e.id, "debian-6.1.efi");
    EXPECT_STREQ(m.e.title, "Debian 12 (6.1.0-18-amd64)");
    EXPECT_STREQ(m.e.version, "6.1.0-18-amd64");
    EXPECT_STREQ(m.e.sort_key, "debian");
    EXPECT_STREQ(m.e.options, "root=/dev/sda2 quiet");
    EXPECT_EQ(m.e.uki, ENTRY_UKI);

    // Fallbacks: IMAGE_ID over ID for the sort key and the title, the
    // os-release version without .uname, the file name without any name.
    m = entry("a.efi", "IMAGE_ID=img\nID=x\nIMAGE_VERSION=7\nVERSION_ID=1\n", "", "");
    // IMAGE_VERSION supplies the 7 here, ahead of the VERSION_ID of 1.
    EXPECT_STREQ(m.e.title, "img (7)");
    EXPECT_STREQ(m.e.sort_key, "img");
    m = entry("b.efi", "BUILD_ID=2024\n", "", "");
    EXPECT_STREQ(m.e.title, "b.efi (2024)");
    EXPECT_STREQ(m.e.sort_key, "");

    // Text as long as the whole field leaves no room for the terminator; the entry is refused, not
    // shortened. The next line checks the same for the name.
    EXPECT_FALSE(entry("c.efi", "", "", std::string(ENTRY_OPTIONS_SIZE, 'x')).shown);
    EXPECT_FALSE(entry(std::string(ENTRY_ID_SIZE, 'n'), "", "", "").shown);
}

// Parses text as an entry file with the id "u" for the given firmware. The tests judge by the
// reason stored in why; the return value of entry_parse_for is not looked at.
int parse_entry(const std::string &text, int firmware, boot_entry &e)
{
    int why = -1;
    entry_parse_for(&e, firmware, "u", 1, text.data(), static_cast<uint32_t>(text.size()), &why);
    return why;
}

TEST(UkiEntry, UkiLineOfAnEntryFile)
{
    boot_entry e;
    EXPECT_EQ(parse_entry("title T\nuki /EFI/Linux/a.efi\noptions quiet\n", ENTRY_FOR_EFI, e),
              ENTRY_SHOWN);
    // The same line fills a different field for each firmware: efi here, linux_path for BIOS
    // below, with uki set in both cases.
    EXPECT_STREQ(e.efi, "/EFI/Linux/a.efi");
    EXPECT_EQ(e.uki, ENTRY_UKI);
    EXPECT_EQ(parse_entry("uki /EFI/Linux/a.efi\n", ENTRY_FOR_BIOS, e), ENTRY_SHOWN);
    EXPECT_STREQ(e.linux_path, "/EFI/Linux/a.efi");
    EXPECT_EQ(e.uki, ENTRY_UKI);
    for (int fw : {ENTRY_FOR_BIOS, ENTRY_FOR_EFI}) {
        // Conflicting lines are tried in both orders, so that the refusal cannot depend on which
        // one the parser meets first.
        EXPECT_EQ(parse_entry("uki /a.efi\nlinux /vmlinuz\n", fw, e), ENTRY_BAD_CHAINLOAD) << fw;
        EXPECT_EQ(parse_entry("linux /vmlinuz\nuki /a.efi\n", fw, e), ENTRY_BAD_CHAINLOAD) << fw;
        EXPECT_EQ(parse_entry("uki /a.efi\nuki /b.efi\n", fw, e), ENTRY_BAD_CHAINLOAD) << fw;
    }
    EXPECT_EQ(parse_entry("efi /x.efi\nuki /a.efi\n", ENTRY_FOR_EFI, e), ENTRY_BAD_CHAINLOAD);
    EXPECT_EQ(parse_entry("uki /a.efi\nefi /x.efi\n", ENTRY_FOR_EFI, e), ENTRY_BAD_CHAINLOAD);
}

} // namespace
