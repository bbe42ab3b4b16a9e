// Which installation the firmware started: the Boot Loader Interface
// variables of the EFI loader, matched against the GPT partitions behind
// this system's mounts.
#include "installer/discovery/started.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "installer/discovery/discovery.h"
#include "installer/io/byte_order.h"
#include "installer/io/unique_fd.h"

namespace {

const size_t largest_variable = 4096;

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The variable's data after efivarfs's four attribute bytes, or empty.
std::vector<unsigned char> read_loader_variable(const char *variables_dir, const char *name)
{
    std::string path = std::string(variables_dir) + "/" + name + "-" + loader_interface_guid;
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes;
    if (!in)
        return bytes;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (bytes.size() < 4 || bytes.size() > largest_variable)
        return {};
    bytes.erase(bytes.begin(), bytes.begin() + 4);
    return bytes;
}

// A UTF-16LE string up to its NUL, ASCII only (the GUID and the paths the
// loader writes); false for any other character.
bool ascii_of_utf16(const std::vector<unsigned char> &data, std::string *out)
{
    out->clear();
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        uint16_t c = get_le16(&data[i]);
        if (c == 0)
            return true;
        if (c < 0x20 || c > 0x7e)
            return false;
        out->push_back(static_cast<char>(c));
    }
    return !out->empty();
}

// The GPT partition GUID of partition number n of disk, in the text form.
std::string partition_guid(const std::string &disk, unsigned n)
{
    unique_fd fd{open(disk.c_str(), O_RDONLY | O_CLOEXEC)};
    int sector = 512;
    if (!fd.valid() || ioctl(fd.get(), BLKSSZGET, &sector) != 0 || sector < 512 || sector > 4096)
        return "";
    std::vector<unsigned char> header(static_cast<size_t>(sector));
    if (pread(fd.get(), header.data(), header.size(), sector) != sector ||
        std::string(header.begin(), header.begin() + 8) != "EFI PART")
        return "";
    uint64_t entries_lba = get_le64(&header[72]);
    uint32_t count = get_le32(&header[80]), size = get_le32(&header[84]);
    if (n == 0 || n > count || size < 128 || size > 4096)
        return "";
    unsigned char entry[128];
    off_t at =
        static_cast<off_t>(entries_lba * static_cast<uint64_t>(sector) + (n - 1) * uint64_t{size});
    if (pread(fd.get(), entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry))
        return "";
    const unsigned char *g = entry + 16;
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", get_le32(g),
             get_le16(g + 4), get_le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
             g[15]);
    return text;
}

// The partition number of the block device dev (0 for a whole disk) and
// its disk's device path; false when sysfs does not say.
bool partition_of_device(dev_t dev, unsigned *number, std::string *disk)
{
    std::string sys =
        "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    struct stat st;
    if (stat(sys.c_str(), &st) != 0)
        return false;
    std::ifstream number_file(sys + "/partition");
    *number = 0;
    if (!(number_file >> *number))
        return true;
    char parent[PATH_MAX];
    if (!realpath((sys + "/..").c_str(), parent))
        return false;
    std::string name = parent;
    *disk = "/dev/" + name.substr(name.rfind('/') + 1);
    return true;
}

// The GPT partition GUID of the block device dev, when it is a partition.
std::string guid_of_device(dev_t dev)
{
    unsigned n = 0;
    std::string disk;
    if (!partition_of_device(dev, &n, &disk) || n == 0)
        return "";
    return partition_guid(disk, n);
}

// The partition the master boot record of disk starts: the one marked
// active, or on GPT the first with the legacy BIOS bootable attribute
// (bit 2); 0 for none, -1 when the disk cannot be read.
long booted_partition(const std::string &disk)
{
    unique_fd fd{open(disk.c_str(), O_RDONLY | O_CLOEXEC)};
    int sector = 512;
    unsigned char mbr[512];
    if (!fd.valid() || ioctl(fd.get(), BLKSSZGET, &sector) != 0 || sector < 512 || sector > 4096 ||
        pread(fd.get(), mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr) ||
        mbr[510] != 0x55 || mbr[511] != 0xaa)
        return -1;
    bool protective = false;
    for (int i = 0; i < 4; ++i)
        protective = protective || mbr[446 + 16 * i + 4] == 0xee;
    if (!protective) {
        for (int i = 0; i < 4; ++i)
            if (mbr[446 + 16 * i] == 0x80)
                return i + 1;
        return 0;
    }
    std::vector<unsigned char> header(static_cast<size_t>(sector));
    if (pread(fd.get(), header.data(), header.size(), sector) != sector ||
        std::string(header.begin(), header.begin() + 8) != "EFI PART")
        return -1;
    uint64_t entries_lba = get_le64(&header[72]);
    uint32_t count = get_le32(&header[80]), size = get_le32(&header[84]);
    if (size < 128 || size > 4096 || count > 1024)
        return -1;
    std::vector<unsigned char> entry(size);
    for (uint32_t i = 0; i < count; ++i) {
        off_t at =
            static_cast<off_t>(entries_lba * static_cast<uint64_t>(sector) + uint64_t{i} * size);
        if (pread(fd.get(), entry.data(), size, at) != static_cast<ssize_t>(size))
            return -1;
        bool used = false;
        for (int b = 0; b < 16; ++b)
            used = used || entry[b] != 0;
        if (used && (get_le64(&entry[48]) & 4) != 0)
            return i + 1;
    }
    return 0;
}

// The mount point of the partition with that GUID ("" when none).
std::string mount_of_partition(const std::string &guid)
{
    parse_mountinfo();
    for (const mountinfo_entry &m : mountinfo_list) {
        if (m.hidden || m.root != "/" || major(m.dev) == 0)
            continue;
        std::string g = guid_of_device(m.dev);
        if (!g.empty() && strcasecmp(g.c_str(), guid.c_str()) == 0)
            return m.mount_point;
    }
    return "";
}

} // namespace

started_installation find_started_installation(const char *firmware_dir, const char *variables_dir)
{
    started_installation s;
    if (!is_dir(firmware_dir)) {
        s.why = "started by a BIOS, which leaves no word of it";
        s.bios = true;
        return s;
    }
    std::string image;
    if (!ascii_of_utf16(read_loader_variable(variables_dir, "LoaderDevicePartUUID"),
                        &s.part_uuid) ||
        !ascii_of_utf16(read_loader_variable(variables_dir, "LoaderImageIdentifier"), &image) ||
        s.part_uuid.size() != 36) {
        s.why = "the EFI loader that started this system did not say (no LoaderDevicePartUUID)";
        return s;
    }
    for (char &c : image)
        if (c == '\\')
            c = '/';
    if (image.empty() || image[0] != '/')
        image.insert(image.begin(), '/');
    s.image = image;
    s.state = started_installation::NOT_MOUNTED;
    std::string mount = mount_of_partition(s.part_uuid);
    if (mount.empty())
        return s;
    std::string dir = image.substr(0, image.rfind('/'));
    s.directory = (mount == "/" ? "" : mount) + (dir.empty() ? "/" : dir);
    if (is_dir(s.directory))
        s.state = started_installation::FOUND;
    return s;
}

boot_record_start find_boot_record_start(const std::string &directory)
{
    boot_record_start b;
    struct stat st;
    unsigned n = 0;
    if (stat(directory.c_str(), &st) != 0 || !partition_of_device(st.st_dev, &n, &b.disk))
        return b;
    if (n == 0) {
        b.state = boot_record_start::THIS;
        return b;
    }
    long started = booted_partition(b.disk);
    if (started < 0)
        return b;
    b.partition = static_cast<unsigned>(started);
    b.state = started == 0                               ? boot_record_start::NONE
              : static_cast<unsigned long>(started) == n ? boot_record_start::THIS
                                                         : boot_record_start::OTHER;
    return b;
}

bool same_directory_path(const std::string &a, const std::string &b)
{
    struct stat x, y;
    return stat(a.c_str(), &x) == 0 && stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

std::string started_text(const started_installation &s, const std::string &directory)
{
    switch (s.state) {
    case started_installation::FOUND:
        return same_directory_path(s.directory, directory)
                   ? s.directory + " (this installation)"
                   : s.directory + " (not this installation: its loader does not read this ADV)";
    case started_installation::NOT_MOUNTED:
        return s.image + " on partition " + s.part_uuid + ", which is not mounted";
    default: break;
    }
    std::string text = "cannot tell: " + s.why;
    if (!s.bios)
        return text;
    boot_record_start b = find_boot_record_start(directory);
    switch (b.state) {
    case boot_record_start::THIS:
        return text + (b.disk.empty()
                           ? "; the disk starts this file system's boot sector"
                           : "; the master boot record of " + b.disk + " starts this partition");
    case boot_record_start::OTHER:
        return text + "; the master boot record of " + b.disk + " starts partition " +
               std::to_string(b.partition) + ", not this one";
    case boot_record_start::NONE:
        return text + "; the master boot record of " + b.disk +
               " starts no partition (none is marked)";
    default: return text;
    }
}
