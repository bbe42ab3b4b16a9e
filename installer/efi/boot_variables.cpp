// The firmware's boot entries as efivarfs shows them (every file is the
// variable's 4-byte attribute word and its data), and the partition a file
// system lies on as sysfs tells it.
#include "installer/efi/efi.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "installer/io/byte_order.h"

namespace {

constexpr const char global_guid[] = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr size_t attribute_bytes = 4;
constexpr size_t largest_variable = 1 << 20;

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// The data of a global variable after its attribute word, or none.
std::optional<std::vector<unsigned char>> read_variable(const std::string &directory,
                                                        const std::string &name)
{
    std::vector<unsigned char> bytes;
    std::string path = directory + "/" + name + global_guid;
    if (read_whole_file(path.c_str(), largest_variable, &bytes) != 0 ||
        bytes.size() < attribute_bytes)
        return std::nullopt;
    bytes.erase(bytes.begin(), bytes.begin() + attribute_bytes);
    return bytes;
}

// The #### of a file named Boot####-<global GUID>, or -1.
long boot_number(const char *name)
{
    if (strncmp(name, "Boot", 4) != 0 || strcmp(name + 8, global_guid) != 0)
        return -1;
    long n = 0;
    for (int i = 4; i < 8; ++i) {
        char c = name[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return -1;
        n = n * 16 + digit;
    }
    return n;
}

std::optional<uint64_t> read_number(const std::string &path)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "re"), fclose);
    unsigned long long v;
    if (!f || fscanf(f.get(), "%llu", &v) != 1)
        return std::nullopt;
    return v;
}

} // namespace

std::string boot_entry_name(unsigned number)
{
    char name[16];
    snprintf(name, sizeof name, "Boot%04X", number & 0xFFFF);
    return name;
}

boot_variables read_boot_variables(const char *directory)
{
    boot_variables vars;
    std::unique_ptr<DIR, dir_closer> dir(opendir(directory));
    if (!dir) {
        vars.not_readable = std::string(directory) + ": " + strerror(errno);
        return vars;
    }
    vars.readable = true;
    if (std::optional<std::vector<unsigned char>> order = read_variable(directory, "BootOrder")) {
        vars.has_order = true;
        for (size_t i = 0; i + 1 < order->size(); i += 2)
            vars.order.push_back(get_le16(order->data() + i));
    }
    while (const dirent *d = readdir(dir.get())) {
        long number = boot_number(d->d_name);
        if (number < 0)
            continue;
        firmware_entry entry;
        entry.number = static_cast<unsigned>(number);
        std::optional<std::vector<unsigned char>> data =
            read_variable(directory, boot_entry_name(entry.number));
        if (!data)
            continue; // gone since the listing
        entry.parse_code = parse_load_option(data->data(), data->size(), &entry.option);
        auto at = std::find(vars.order.begin(), vars.order.end(), entry.number);
        if (at != vars.order.end())
            entry.order_position = static_cast<int>(at - vars.order.begin());
        vars.entries.push_back(entry);
    }
    std::sort(vars.entries.begin(), vars.entries.end(),
              [](const firmware_entry &a, const firmware_entry &b) { return a.number < b.number; });
    return vars;
}

std::optional<partition_facts> find_partition_under(const char *block_dir, const char *dev_dir,
                                                    dev_t device)
{
    char node[64];
    snprintf(node, sizeof node, "/%u:%u", major(device), minor(device));
    char resolved[PATH_MAX];
    if (!realpath((std::string(block_dir) + node).c_str(), resolved))
        return std::nullopt;
    std::string part = resolved;
    std::optional<uint64_t> number = read_number(part + "/partition");
    std::optional<uint64_t> start = read_number(part + "/start");
    std::optional<uint64_t> size = read_number(part + "/size");
    if (!number || !start || !size || *number == 0 || *number > UINT32_MAX)
        return std::nullopt;
    std::string disk = part.substr(0, part.rfind('/'));
    std::string disk_name = disk.substr(disk.rfind('/') + 1);
    uint64_t block = read_number(disk + "/queue/logical_block_size").value_or(512);
    if (block < 512 || block % 512 != 0)
        return std::nullopt;

    // The disk's device file must be the disk sysfs names.
    unsigned dmajor, dminor;
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen((disk + "/dev").c_str(), "re"), fclose);
    if (!f || fscanf(f.get(), "%u:%u", &dmajor, &dminor) != 2)
        return std::nullopt;
    partition_facts facts;
    facts.disk = std::string(dev_dir) + "/" + disk_name;
    struct stat st;
    if (stat(facts.disk.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        st.st_rdev != makedev(dmajor, dminor))
        return std::nullopt;
    facts.number = static_cast<uint32_t>(*number);
    facts.start = *start * 512 / block;
    facts.size = *size * 512 / block;
    return facts;
}
