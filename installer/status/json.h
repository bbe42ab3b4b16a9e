// A JSON string literal for any bytes: quotes, backslashes and control
// characters escaped; well-formed UTF-8 kept, every byte that is not part
// of a well-formed sequence replaced by U+FFFD, so that the result is
// always valid JSON.
#pragma once

#include <string>
#include <string_view>

std::string json_quote(std::string_view text);

struct entries_facts;
struct status_facts;
// The report's "entries" member's value for these entries.
std::string entries_json(const entries_facts &entries);
// The BIOS boot's verdict: {"boots": ..., "verdict": ...}.
std::string bios_verdict_json(const status_facts &facts);
