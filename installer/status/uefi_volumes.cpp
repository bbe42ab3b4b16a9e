// The partitions the EFI loader searches, in its order: the partition it
// was started from, the disk's extended boot loader partitions (XBOOTLDR),
// then its other partitions, by partition number within each, at most 16.
// The disk's partitions come from sysfs, their GPT types from the disk's
// partition table.
#include "installer/status/uefi_judge.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "installer/io/byte_order.h"
#include "installer/io/unique_fd.h"

namespace {

constexpr size_t searched_most = 16;
// bc13c2ff-59e6-4262-a352-b275fd6f7172 as a GPT entry holds it.
constexpr unsigned char xbootldr_type[16] = {0xff, 0xc2, 0x13, 0xbc, 0xe6, 0x59, 0x62, 0x42,
                                             0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72};

// Takes the first line, at most 63 characters, without trailing newlines and spaces. An empty file
// counts as a failure, and text then stays unchanged.
bool read_line(const std::string &path, std::string *text)
{
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path.c_str(), "re"), fclose);
    char buffer[64];
    if (!f || !fgets(buffer, sizeof buffer, f.get()))
        return false;
    *text = buffer;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
        text->pop_back();
    return true;
}

// Parses sysfs's "major:minor" form: "8:2" becomes makedev(8, 2).
bool read_dev(const std::string &sys, dev_t *device)
{
    std::string text;
    unsigned maj, min;
    if (!read_line(sys + "/dev", &text) || sscanf(text.c_str(), "%u:%u", &maj, &min) != 2)
        return false;
    *device = makedev(maj, min);
    return true;
}

// The device file of a block device sysfs names, when /dev has it.
std::string device_file(const std::string &name, dev_t device)
{
    std::string path = "/dev/" + name;
    struct stat st;
    // The name alone is not enough: the node must be a block device with the number sysfs gave, or
    // another device could be read in its place.
    if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != device)
        return "";
    return path;
}

// The partition numbers whose GPT type is XBOOTLDR; none on a disk
// without a GPT.
std::vector<uint32_t> xbootldr_numbers(const std::string &disk)
{
    std::vector<uint32_t> numbers;
    unique_fd fd(open(disk.c_str(), O_RDONLY | O_CLOEXEC));
    int block = 512;
    // The sector size serves as a buffer size and a disk offset below, so it is bounded first.
    if (!fd.valid() || ioctl(fd.get(), BLKSSZGET, &block) != 0 || block < 512 || block > 4096)
        return numbers;
    std::vector<unsigned char> header(static_cast<size_t>(block));
    // The GPT header is in the second logical block, at byte 512 or 4096 depending on the sector
    // size.
    if (pread(fd.get(), header.data(), header.size(), block) != block ||
        memcmp(header.data(), "EFI PART", 8) != 0)
        return numbers;
    uint64_t lba = get_le64(header.data() + 72);
    uint32_t count = get_le32(header.data() + 80), size = get_le32(header.data() + 84);
    // Blocks 0 and 1 hold the protective MBR and the header, so the table cannot start before 2.
    // The other limits keep it within 1024 * 4096 bytes, 4 MiB, and each entry long enough for the
    // type compared below.
    if (size < 128 || size > 4096 || count > 1024 || lba < 2)
        return numbers;
    std::vector<unsigned char> table(static_cast<size_t>(count) * size);
    if (pread(fd.get(), table.data(), table.size(), static_cast<off_t>(lba * block)) !=
        static_cast<ssize_t>(table.size()))
        return numbers;
    // An entry begins with its type GUID, and partition numbers count from 1: a match at index 1
    // is partition 2.
    for (uint32_t i = 0; i < count; ++i)
        if (memcmp(table.data() + static_cast<size_t>(i) * size, xbootldr_type, 16) == 0)
            numbers.push_back(i + 1);
    return numbers;
}

} // namespace

std::vector<uefi_volume_facts> uefi_search_order(dev_t device)
{
    std::vector<uefi_volume_facts> list;
    char node[64], resolved[PATH_MAX];
    snprintf(node, sizeof node, "/sys/dev/block/%u:%u", major(device), minor(device));
    if (!realpath(node, resolved))
        return list;
    std::string start = resolved;
    // The resolved path of a partition ends in something like "sda/sda2", so its parent directory
    // is the disk.
    std::string disk = start.substr(0, start.rfind('/'));
    std::string text;
    dev_t disk_device;
    // A whole disk has no "partition" file in sysfs, so it ends here with an empty list.
    if (!read_line(start + "/partition", &text) || !read_dev(disk, &disk_device))
        return list;
    std::string disk_file = device_file(disk.substr(disk.rfind('/') + 1), disk_device);
    std::vector<uint32_t> xbootldr =
        disk_file.empty() ? std::vector<uint32_t>() : xbootldr_numbers(disk_file);

    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(disk.c_str()), closedir);
    for (struct dirent *d; dir && (d = readdir(dir.get()));) {
        std::string sys = disk + "/" + d->d_name;
        dev_t part_device;
        // The disk's directory also holds things like "queue", which have no "partition" file and
        // are passed over.
        if (d->d_name[0] == '.' || !read_line(sys + "/partition", &text) ||
            !read_dev(sys, &part_device))
            continue;
        uefi_volume_facts v;
        v.number = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
        // May be empty when /dev has no matching node; the partition is still listed, and
        // scan_uefi_entries leaves it unread.
        v.device = device_file(d->d_name, part_device);
        // Tested first, so a start partition that is itself of the XBOOTLDR type still leads the
        // list.
        if (part_device == device)
            v.kind = UEFI_PART_START;
        else if (std::find(xbootldr.begin(), xbootldr.end(), v.number) != xbootldr.end())
            v.kind = UEFI_PART_XBOOTLDR;
        else
            v.kind = UEFI_PART_OTHER;
        list.push_back(v);
    }
    // Started from partition 3, with 5 as XBOOTLDR and 1 and 2 besides, the order is 3, 5, 1, 2.
    std::sort(list.begin(), list.end(), [](const uefi_volume_facts &a, const uefi_volume_facts &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.number < b.number;
    });
    // Cut after the sort, so that what is dropped comes from the end of the search order.
    if (list.size() > searched_most)
        list.resize(searched_most);
    return list;
}
