// Reads only.
#include "installer/status/bli_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "installer/io/unique_fd.h"
#include "installer/status/json.h"

namespace {

// read_loader_variable puts "-" and this GUID after the variable's name, so LoaderEntryDefault is
// looked for as the file LoaderEntryDefault-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f in the variables
// dir.
constexpr const char loader_guid[] = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

void line(std::string *out, const std::string &key, const std::string &value)
{
    *out += key;
    *out += ": ";
    *out += value;
    *out += '\n';
}

// One "[*]N NAME" line of the boot-count record.
struct count_line {
    // tries stays text, so the report prints the digits as recorded; boot_counts_json turns them
    // into a number.
    std::string name, tries;
    bool started_last = false;
};

// Wants a line that is not empty, which count_lines sees to. "*2 linux" gives i = 1, tries "2",
// name "linux" and started_last true.
count_line parse_count(const std::string &l)
{
    count_line c;
    size_t i = l[0] == '*' ? 1 : 0, digits = i;
    // At most nine digits are taken: 999999999 still fits a 32-bit unsigned long when
    // boot_counts_json converts it.
    while (digits < l.size() && digits - i < 9 && l[digits] >= '0' && l[digits] <= '9')
        ++digits;
    c.started_last = i == 1;
    c.tries = digits > i ? l.substr(i, digits - i) : "0";
    // The + 1 steps over the blank after the number; a line that ends with its digits gets an
    // empty name.
    c.name = digits < l.size() ? l.substr(digits + 1) : "";
    return c;
}

std::vector<count_line> count_lines(const adv_facts &a)
{
    std::vector<count_line> lines;
    size_t start = 0;
    // The last line needs no newline: end becomes the size, and start = end + 1 then ends the
    // loop. Empty lines are passed over, so "2 a\n\n*1 b" gives two records.
    while (start < a.boot_counts.size()) {
        size_t end = a.boot_counts.find('\n', start);
        if (end == std::string::npos)
            end = a.boot_counts.size();
        if (end > start)
            lines.push_back(parse_count(a.boot_counts.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

// The members of loader_variables_json, in this order. report_boot_counting names the same four
// itself, since each has its own remark, so a new variable has to be added in both places.
constexpr const char *const variables[] = {"LoaderEntryOneShot", "LoaderEntryDefault",
                                           "LoaderConfigTimeout", "LoaderConfigTimeoutOneShot"};

} // namespace

// On false, *value keeps what it held: it is cleared only once the file has been opened and its
// header read.
bool read_loader_variable(const char *variables_dir, const char *name, std::string *value)
{
    std::string path = std::string(variables_dir) + "/" + name + "-" + loader_guid;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::vector<unsigned char> data(4096);
    ssize_t n = read(fd.get(), data.data(), data.size());
    // efivarfs puts four bytes of attributes before the data. A file of just those four bytes
    // counts as there, with an empty value.
    if (n < 4)
        return false;
    value->clear();
    for (ssize_t i = 4; i + 1 < n; i += 2) {
        // UTF-16, low byte first: 41 00 gives 0x41, "A". A zero unit ends the text, and a single
        // byte left at the end is ignored.
        unsigned c = data[static_cast<size_t>(i)] | data[static_cast<size_t>(i) + 1] << 8;
        if (!c)
            break;
        *value += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return true;
}

// One v serves all four reads; each use follows a successful read, which has replaced the earlier
// value.
void report_boot_counting(const adv_facts &a, const char *variables_dir, std::string *out)
{
    for (const count_line &c : count_lines(a))
        line(out, "boot count",
             shown(c.name) + ".conf, " + c.tries + (c.tries == "1" ? " try" : " tries") +
                 " taken by the loader" + (c.started_last ? ", started at the last boot" : ""));
    std::string v;
    if (read_loader_variable(variables_dir, "LoaderEntryOneShot", &v))
        line(out, "LoaderEntryOneShot",
             shown(v) + (a.has_once ? " (not used: the boot-once command comes first; the "
                                      "loader removes both)"
                                    : ""));
    if (read_loader_variable(variables_dir, "LoaderEntryDefault", &v))
        line(out, "LoaderEntryDefault",
             shown(v) + " (comes before loader.conf's default and the menu-save label)");
    if (read_loader_variable(variables_dir, "LoaderConfigTimeout", &v))
        line(out, "LoaderConfigTimeout", shown(v) + " (comes before loader.conf's timeout)");
    if (read_loader_variable(variables_dir, "LoaderConfigTimeoutOneShot", &v))
        line(out, "LoaderConfigTimeoutOneShot", shown(v) + " (at the next boot only)");
}

std::string boot_counts_json(const adv_facts &a)
{
    std::string list = "[";
    for (const count_line &c : count_lines(a)) {
        // A size above 1 means something follows the opening bracket, so a comma is due; no counts
        // give "[]".
        if (list.size() > 1)
            list += ',';
        list += "{\"file\":";
        list += json_quote(c.name + ".conf");
        list += ",\"tries_taken\":";
        // Going through a number drops leading zeros, which JSON does not allow: "007" becomes 7.
        list += std::to_string(strtoul(c.tries.c_str(), nullptr, 10));
        list += ",\"started_last\":";
        list += c.started_last ? "true" : "false";
        list += '}';
    }
    return list + "]";
}

std::string loader_variables_json(const char *variables_dir)
{
    std::string o = "{";
    for (const char *name : variables) {
        std::string v;
        if (o.size() > 1)
            o += ',';
        o += json_quote(name);
        o += ':';
        // A variable that is there but empty gives "", one that cannot be read gives null.
        o += read_loader_variable(variables_dir, name, &v) ? json_quote(v) : "null";
    }
    return o + "}";
}
