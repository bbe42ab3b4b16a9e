// Reads only.
#include "installer/status/bli_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "installer/io/unique_fd.h"

namespace {

constexpr const char loader_guid[] = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f";

void line(std::string *out, const std::string &key, const std::string &value)
{
    *out += key;
    *out += ": ";
    *out += value;
    *out += '\n';
}

// One "[*]N NAME" line of the boot-count record.
void report_count(const std::string &l, std::string *out)
{
    size_t i = l[0] == '*' ? 1 : 0, digits = i;
    while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9')
        ++digits;
    std::string tries = l.substr(i, digits - i);
    std::string name = digits < l.size() ? l.substr(digits + 1) : "";
    line(out, "boot count",
         shown(name) + ".conf, " + tries + (tries == "1" ? " try" : " tries") +
             " taken by the loader" + (i ? ", started at the last boot" : ""));
}

} // namespace

bool read_loader_variable(const char *variables_dir, const char *name, std::string *value)
{
    std::string path = std::string(variables_dir) + "/" + name + "-" + loader_guid;
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    std::vector<unsigned char> data(4096);
    ssize_t n = read(fd.get(), data.data(), data.size());
    if (n < 4)
        return false;
    value->clear();
    for (ssize_t i = 4; i + 1 < n; i += 2) {
        unsigned c = data[static_cast<size_t>(i)] | data[static_cast<size_t>(i) + 1] << 8;
        if (!c)
            break;
        *value += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return true;
}

void report_boot_counting(const adv_facts &a, const char *variables_dir, std::string *out)
{
    size_t start = 0;
    while (start < a.boot_counts.size()) {
        size_t end = a.boot_counts.find('\n', start);
        if (end == std::string::npos)
            end = a.boot_counts.size();
        if (end > start)
            report_count(a.boot_counts.substr(start, end - start), out);
        start = end + 1;
    }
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
