// The JSON string escaper: whatever the bytes, the result is one valid
// JSON string that decodes to the same text where the text is UTF-8.
#include <string>

#include <gtest/gtest.h>

#include "installer/status/json.h"

namespace {

// in and out are std::string rather than C strings because a case may contain a zero byte, as
// "other controls" does with its explicit length of 3.
struct escape_case {
    const char *name;
    std::string in;
    std::string out;
};

TEST(status_json, escapes_and_replaces)
{
    const escape_case cases[] = {
        {"plain", "debian", "\"debian\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"named controls", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {"other controls", std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
        {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
        {"two-byte UTF-8", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"four-byte UTF-8", "\xf0\x9f\x92\xbe", "\"\xf0\x9f\x92\xbe\""},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
        {"lone continuation", "a\x80z", "\"a\\ufffdz\""},
        {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"overlong three-byte", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"cut off at the end", "ok\xe2\x82", "\"ok\\ufffd\\ufffd\""},
        {"Latin-1 byte", "na\xefve", "\"na\\ufffdve\""},
    };
    // The name labels a failure, since the raw bytes may not be readable in the output.
    for (const escape_case &c : cases)
        EXPECT_EQ(json_quote(c.in), c.out) << c.name;
}

} // namespace
