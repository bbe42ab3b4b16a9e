// The EFI loader's UTF-8 to UTF-16 conversion of the load options, built
// for the host: each well-formed sequence one character (a surrogate pair
// beyond U+FFFF), each byte of anything else U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include "images/loader/efi/efi.h"
}

namespace {

std::vector<char16> convert(const std::string &in)
{
    std::vector<char16> out(in.size() + 1, 0xAAAA);
    uint32_t n = efi_utf16_from_utf8(in.data(), static_cast<uint32_t>(in.size()), out.data());
    EXPECT_LE(n, in.size());
    EXPECT_EQ(out[n], 0) << "not ended with 0";
    out.resize(n);
    return out;
}

TEST(EfiUtf16, Table)
{
    struct row {
        const char *what;
        std::string in;
        std::vector<char16> out;
    } rows[] = {
        {"ASCII", "kit.t=x", {'k', 'i', 't', '.', 't', '=', 'x'}},
        {"two bytes", "\xC3\xA9", {0x00E9}},
        {"three bytes", "\xE2\x82\xAC", {0x20AC}},
        {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"the largest code point", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        {"a stray continuation byte", "a\x80z", {'a', 0xFFFD, 'z'}},
        {"0xFF", "\xFF", {0xFFFD}},
        {"overlong two bytes", "\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"overlong three bytes", "\xE0\x80\xAF", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"a surrogate", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"cut off at the end", "x\xE2\x82", {'x', 0xFFFD, 0xFFFD}},
        {"cut off by ASCII", "\xE2\x82z", {0xFFFD, 0xFFFD, 'z'}},
        {"empty", "", {}},
    };
    for (const row &r : rows)
        EXPECT_EQ(convert(r.in), r.out) << r.what;
}

} // namespace
