// EFI_LOAD_OPTION parsing against crafted Boot#### variable data, and the
// comparison of an entry with the file it should start.
#include <gtest/gtest.h>

#include <cstring>

#include "installer/efi/efi.h"
#include "installer/io/byte_order.h"

namespace {

using bytes = std::vector<unsigned char>;

void add16(bytes *b, uint16_t v) { b->push_back(v & 0xFF), b->push_back(v >> 8); }
void add32(bytes *b, uint32_t v) { add16(b, v & 0xFFFF), add16(b, v >> 16); }
void add64(bytes *b, uint64_t v) { add32(b, v & 0xFFFFFFFF), add32(b, v >> 32); }

// UTF-16LE code units with (when terminated) the NUL.
bytes utf16(std::initializer_list<uint16_t> units, bool terminated = true)
{
    bytes b;
    for (uint16_t u : units)
        add16(&b, u);
    if (terminated)
        add16(&b, 0);
    return b;
}

bytes utf16(const char *ascii, bool terminated = true)
{
    bytes b;
    for (const char *p = ascii; *p; ++p)
        add16(&b, static_cast<unsigned char>(*p));
    if (terminated)
        add16(&b, 0);
    return b;
}

bytes node(uint8_t type, uint8_t subtype, const bytes &body)
{
    bytes b = {type, subtype};
    add16(&b, static_cast<uint16_t>(4 + body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

bytes hard_drive(uint32_t number, uint64_t start, uint64_t size)
{
    bytes body;
    add32(&body, number);
    add64(&body, start);
    add64(&body, size);
    for (int i = 0; i < 16; ++i)
        body.push_back(static_cast<unsigned char>(0xA0 + i));
    body.push_back(2); // GPT
    body.push_back(2); // GUID signature
    return node(4, 1, body);
}

bytes file_path(const char *path) { return node(4, 4, utf16(path)); }
bytes pci() { return node(1, 1, {0, 2}); }
bytes end_node() { return {0x7F, 0xFF, 4, 0}; }

bytes cat(std::initializer_list<bytes> parts)
{
    bytes b;
    for (const bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// A whole variable: attributes, the path list's length (the list's own
// unless given), the description, the list and optional data.
bytes option(uint32_t attributes, const bytes &description, const bytes &list,
             const bytes &optional = {}, int list_length = -1)
{
    bytes b;
    add32(&b, attributes);
    add16(&b, static_cast<uint16_t>(list_length < 0 ? list.size() : list_length));
    return cat({b, description, list, optional});
}

const bytes standard_list = cat({pci(), hard_drive(1, 2048, 204800),
                                 file_path("\\EFI\\tarvoken\\tarvokenx64.efi"), end_node()});

TEST(LoadOption, Table)
{
    struct row {
        const char *what;
        bytes data;
        int code;
        const char *description;
        bool has_partition;
        bool has_file;
        const char *file;
    };
    const row rows[] = {
        {"an entry as efibootmgr makes it", option(1, utf16("TARVOKEN"), standard_list),
         LOAD_OPTION_OK, "TARVOKEN", true, true, "\\EFI\\tarvoken\\tarvokenx64.efi"},
        {"optional data after the list",
         option(1, utf16("T"), standard_list, {'x', 0, 'y', 0, 0xFF}), LOAD_OPTION_OK, "T", true,
         true, "\\EFI\\tarvoken\\tarvokenx64.efi"},
        {"a file path alone (short form)",
         option(1, utf16("S"), cat({file_path("\\a.efi"), end_node()})), LOAD_OPTION_OK, "S", false,
         true, "\\a.efi"},
        {"file path in two nodes",
         option(1, utf16("J"), cat({file_path("\\EFI\\x"), file_path("y.efi"), end_node()})),
         LOAD_OPTION_OK, "J", false, true, "\\EFI\\x\\y.efi"},
        {"only the first instance counts",
         option(
             1, utf16("I"),
             cat({file_path("\\one.efi"), {0x7F, 0x01, 4, 0}, file_path("\\two.efi"), end_node()})),
         LOAD_OPTION_OK, "I", false, true, "\\one.efi"},
        {"no file node (a firmware application by GUID)",
         option(1, utf16("Shell"), cat({node(4, 7, bytes(16, 0x11)), end_node()})), LOAD_OPTION_OK,
         "Shell", false, false, ""},
        {"empty description, empty list", option(0, utf16(""), {}), LOAD_OPTION_NO_END, "", false,
         false, ""},
        {"non-ASCII description",
         option(1, utf16({0x00E9, 0xD83D, 0xDE00, 0xD800, 'x'}), cat({end_node()})), LOAD_OPTION_OK,
         "\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx", false, false, ""},
        {"five bytes", bytes{1, 0, 0, 0, 4}, LOAD_OPTION_SHORT, "", false, false, ""},
        {"description without its NUL", option(1, utf16("TARVOKEN", false), {}),
         LOAD_OPTION_DESCRIPTION, "", false, false, ""},
        {"description with half a NUL", cat({option(1, utf16("AB", false), {}), {0}}),
         LOAD_OPTION_DESCRIPTION, "", false, false, ""},
        {"list length past the end",
         option(1, utf16("L"), standard_list, {}, static_cast<int>(standard_list.size() + 1)),
         LOAD_OPTION_PATH_LENGTH, "L", false, false, ""},
        {"list without an end node",
         option(1, utf16("E"), cat({hard_drive(1, 1, 1), file_path("\\a")})), LOAD_OPTION_NO_END,
         "E", true, true, "\\a"},
        {"node length below its header", option(1, utf16("N"), cat({{4, 4, 3, 0}, end_node()})),
         LOAD_OPTION_NODE, "N", false, false, ""},
        {"node length past the list", option(1, utf16("P"), cat({{4, 4, 40, 0, 'a', 0, 0, 0}})),
         LOAD_OPTION_NODE, "P", false, false, ""},
        {"end node cut short", option(1, utf16("C"), cat({file_path("\\a"), {0x7F, 0xFF}})),
         LOAD_OPTION_NODE, "C", false, true, "\\a"},
        {"hard-drive node too short",
         option(1, utf16("H"), cat({node(4, 1, bytes(20, 0)), end_node()})), LOAD_OPTION_NODE, "H",
         false, false, ""},
        {"file node of odd length",
         option(1, utf16("O"), cat({node(4, 4, {'a', 0, 0, 0, 0}), end_node()})),
         LOAD_OPTION_FILE_NODE, "O", false, false, ""},
        {"file node without its NUL",
         option(1, utf16("F"), cat({node(4, 4, utf16("\\a.efi", false)), end_node()})),
         LOAD_OPTION_FILE_NODE, "F", false, false, ""},
    };
    for (const row &r : rows) {
        load_option o;
        o.description = "stale";
        EXPECT_EQ(parse_load_option(r.data.data(), r.data.size(), &o), r.code) << r.what;
        EXPECT_EQ(o.description, r.description) << r.what;
        EXPECT_EQ(o.has_partition, r.has_partition) << r.what;
        EXPECT_EQ(o.has_file, r.has_file) << r.what;
        EXPECT_EQ(o.file_path, r.file) << r.what;
    }
}

TEST(LoadOption, HardDriveFields)
{
    bytes data = option(0x9, utf16("T"), standard_list);
    load_option o;
    ASSERT_EQ(parse_load_option(data.data(), data.size(), &o), LOAD_OPTION_OK);
    EXPECT_EQ(o.attributes, 0x9u);
    EXPECT_EQ(o.partition_number, 1u);
    EXPECT_EQ(o.partition_start, 2048u);
    EXPECT_EQ(o.partition_size, 204800u);
    EXPECT_EQ(o.signature_type, 2);
    EXPECT_EQ(o.signature[0], 0xA0);
    EXPECT_EQ(o.signature[15], 0xAF);
}

TEST(LoadOption, SameEspPath)
{
    const std::string file = "/EFI/tarvoken/tarvokenx64.efi";
    struct row {
        const char *entry;
        bool same;
    };
    const row rows[] = {
        {"\\EFI\\tarvoken\\tarvokenx64.efi", true},
        {"\\efi\\TARVOKEN\\TARVOKENX64.EFI", true},
        {"EFI/tarvoken/tarvokenx64.efi", true},
        {"\\\\EFI\\tarvoken\\tarvokenx64.efi", true},
        {"\\EFI\\tarvoken\\tarvokenx64.ef", false},
        {"\\EFI\\tarvoken\\tarvokenx64.efi2", false},
        {"\\EFI\\tarvokenx64.efi", false},
        {"\\EFI\\BOOT\\BOOTX64.EFI", false},
        {"", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(same_esp_path(r.entry, file), r.same) << r.entry;
}

TEST(LoadOption, PointsAtTheFileOnThatPartition)
{
    bytes data = option(1, utf16("T"), standard_list);
    load_option o;
    ASSERT_EQ(parse_load_option(data.data(), data.size(), &o), LOAD_OPTION_OK);
    const std::string file = "/EFI/tarvoken/tarvokenx64.efi";
    partition_facts here{"/dev/sda", 1, 2048, 204800};
    partition_facts other_number{"/dev/sda", 2, 2048, 204800};
    partition_facts other_start{"/dev/sdb", 1, 4096, 204800};
    partition_facts other_size{"/dev/sdb", 1, 2048, 1000};
    EXPECT_TRUE(load_option_points_at(o, &here, file));
    EXPECT_TRUE(load_option_points_at(o, nullptr, file)); // partition unknown: the path decides
    EXPECT_FALSE(load_option_points_at(o, &other_number, file));
    EXPECT_FALSE(load_option_points_at(o, &other_start, file));
    EXPECT_FALSE(load_option_points_at(o, &other_size, file));
    EXPECT_FALSE(load_option_points_at(o, &here, "/EFI/BOOT/BOOTX64.EFI"));

    bytes short_form =
        option(1, utf16("S"), cat({file_path("\\EFI\\tarvoken\\tarvokenx64.efi"), end_node()}));
    ASSERT_EQ(parse_load_option(short_form.data(), short_form.size(), &o), LOAD_OPTION_OK);
    EXPECT_TRUE(load_option_points_at(o, &other_number, file)); // names no partition
}

} // namespace
