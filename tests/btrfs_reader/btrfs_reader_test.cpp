// The loader's btrfs reader against file systems that mkfs.btrfs made and
// this machine's kernel wrote: every file, link and listing must equal what
// a read-only mount of the same image shows.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/image_disk.h"
#include "tests/support/scratch.h"

namespace stdfs = std::filesystem;

namespace {

const uint64_t IMAGE_SIZE = 256ull << 20; // data DUP needs more than 128 MiB
const uint64_t SUPER = 65536;
const uint32_t MAX_MOUNT_MEMORY = 96 * 1024;

using bytes = std::vector<unsigned char>;

bool shell(const std::string &command, std::string *output = nullptr)
{
    std::string out;
    if (run_command(command, &out) == 0) {
        if (output)
            *output = out;
        return true;
    }
    ADD_FAILURE() << command << ": " << out;
    return false;
}

bool btrfs_tools()
{
    return require_tool("mkfs.btrfs") && require_tool("btrfs") &&
           require_tool("btrfs-map-logical") && require_tool("fallocate") &&
           require_tool("truncate") && require_tool("cp");
}

bytes pattern(size_t size, uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes data(size);
    for (auto &b : data)
        b = static_cast<unsigned char>(gen());
    return data;
}

// Text that compresses well.
bytes text(size_t size)
{
    std::string s;
    for (int line = 0; s.size() < size; ++line)
        s += "line " + std::to_string(line) + " of a compressible file\n";
    return bytes(s.begin(), s.begin() + static_cast<long>(size));
}

// Writes data at offset of path (creating it), then syncs the file, so that
// every call leaves an extent of its own on disk.
bool write_at(const std::string &path, uint64_t offset, const bytes &data)
{
    scoped_fd fd(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    bool ok = fd.get() >= 0 &&
              pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(data.size()) &&
              fsync(fd.get()) == 0;
    if (!ok)
        ADD_FAILURE() << "cannot write " << path;
    return ok;
}

bool make_btrfs(scratch_fs &fs, const std::string &mkfs_options,
                const std::string &mount_options = "")
{
    return fs.make(IMAGE_SIZE, "mkfs.btrfs -q -f " + mkfs_options, "btrfs", mount_options);
}

// Unmounts and mounts the top level again (whatever the default subvolume),
// read-only unless writable: read-only, the image is complete on disk and
// the comparison reads the same state.
bool mount_again(scratch_fs &fs, bool writable = false)
{
    if (!fs.unmount()) {
        ADD_FAILURE() << "umount: " << fs.last_output();
        return false;
    }
    if (!fs.mount("btrfs", writable ? "subvolid=5" : "ro,subvolid=5")) {
        ADD_FAILURE() << "mount ro: " << fs.last_output();
        return false;
    }
    return true;
}

// The reader mounted on an image file.
struct reader {
    image_disk disk;
    fs_volume volume{};
    int mounted;
    explicit reader(const std::string &image, const char *subvolume = nullptr) : disk(image)
    {
        disk.disk()->subvolume = subvolume;
        mounted = disk.ok() ? btrfs_mount(&volume, disk.disk()) : FS_E_IO;
    }
};

int read_path(fs_volume &v, const std::string &path, bytes &data)
{
    fs_file f;
    int r = fs_open(&v, path.c_str(), &f);
    if (r < 0)
        return r;
    data.assign(f.size + 16, 0xEE);
    int32_t n = fs_read_all(&v, &f, data.data(), static_cast<uint32_t>(data.size()));
    if (n < 0)
        return n;
    data.resize(static_cast<size_t>(n));
    return FS_OK;
}

// Opens path without following a symbolic link in its last component.
int open_link(fs_volume &v, const std::string &path, fs_file *out)
{
    size_t slash = path.rfind('/');
    fs_file dir;
    int r = fs_open(&v, path.substr(0, slash).c_str(), &dir);
    if (r < 0)
        return r;
    std::string name = path.substr(slash + 1);
    return v.ops->lookup(&v, &dir, name.data(), static_cast<uint32_t>(name.size()), out);
}

using listing = std::vector<std::pair<std::string, int>>;

int list_dir(fs_volume &v, const std::string &path, listing &out)
{
    fs_file dir;
    int r = fs_open(&v, path.c_str(), &dir);
    if (r < 0)
        return r;
    out.clear();
    return v.ops->readdir(
        &v, &dir,
        [](void *ctx, const char *name, uint32_t len, int type) {
            static_cast<listing *>(ctx)->emplace_back(std::string(name, len), type);
            return 0;
        },
        &out);
}

int type_of(const stdfs::directory_entry &e)
{
    switch (e.symlink_status().type()) {
    case stdfs::file_type::regular: return FS_TYPE_FILE;
    case stdfs::file_type::directory: return FS_TYPE_DIR;
    case stdfs::file_type::symlink: return FS_TYPE_SYMLINK;
    default: return FS_TYPE_OTHER;
    }
}

// Compares everything below host_dir (a directory of the read-only mount)
// with the reader's view of the same tree from its root; returns how many
// files, links and directories were compared.
size_t compare_tree(fs_volume &v, const std::string &host_dir)
{
    size_t compared = 0;
    std::vector<std::string> dirs = {""};
    while (!dirs.empty()) {
        std::string rel = dirs.back();
        dirs.pop_back();
        SCOPED_TRACE("directory /" + rel);
        listing expected, got;
        for (const auto &e : stdfs::directory_iterator(host_dir + "/" + rel)) {
            std::string name = e.path().filename().string();
            std::string path = rel.empty() ? name : rel + "/" + name;
            int type = type_of(e);
            expected.emplace_back(name, type);
            ++compared;
            if (type == FS_TYPE_DIR) {
                dirs.push_back(path);
            } else if (type == FS_TYPE_FILE) {
                bytes data;
                EXPECT_EQ(read_path(v, "/" + path, data), FS_OK) << path;
                EXPECT_TRUE(data == read_file(e.path().string())) << path;
            } else if (type == FS_TYPE_SYMLINK) {
                fs_file link;
                EXPECT_EQ(open_link(v, "/" + path, &link), FS_OK) << path;
                EXPECT_EQ(link.type, FS_TYPE_SYMLINK) << path;
                std::string target(link.size, '\0');
                uint32_t size = static_cast<uint32_t>(target.size());
                EXPECT_EQ(v.ops->read(&v, &link, 0, target.data(), size),
                          static_cast<int32_t>(size));
                EXPECT_EQ(target, stdfs::read_symlink(e.path()).string()) << path;
            }
        }
        EXPECT_EQ(list_dir(v, "/" + rel, got), FS_OK);
        std::sort(expected.begin(), expected.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
    }
    return compared;
}

// Extent items of the file with inode ino, from the tree dump.
int extent_items(const std::string &dump, ino_t ino)
{
    std::string key = "key (" + std::to_string(ino) + " EXTENT_DATA ";
    int n = 0;
    for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1))
        ++n;
    return n;
}

// Whether a file extent item uses its disk extent from an offset.
bool used_from_offset(const std::string &dump)
{
    const std::string key = "extent data offset ";
    for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1))
        if (dump[at + key.size()] != '0')
            return true;
    return false;
}

std::string dump_tree(const std::string &device, const std::string &tree = "5")
{
    std::string out;
    shell("btrfs inspect-internal dump-tree -t " + tree + " " + shell_quote(device), &out);
    return out;
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// crc32c without the final inversion: btrfs hashes names with it, from ~1.
uint32_t name_hash(const std::string &name, uint32_t c = ~1u)
{
    for (unsigned char byte : name) {
        c ^= byte;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
    }
    return c;
}

// Another name with the hash of base: a prefix and four bytes chosen by
// running the CRC backwards from the hash wanted.
std::string same_hash_as(const std::string &base)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i)
        table[i] = name_hash(std::string(1, static_cast<char>(i)), 0);
    const uint32_t want = name_hash(base);
    for (int n = 0;; ++n) {
        std::string name = "twin-" + std::to_string(n) + "-";
        uint32_t index[4], x = want;
        for (int k = 3; k >= 0; --k) {
            index[k] = 0;
            while (table[index[k]] >> 24 != x >> 24)
                ++index[k];
            x = (x ^ table[index[k]]) << 8;
        }
        uint32_t c = name_hash(name);
        for (uint32_t i : index) {
            name += static_cast<char>((c ^ i) & 0xFF);
            c = (c >> 8) ^ table[i];
        }
        if (c == want && name.find_first_of(std::string("/\0", 2)) == std::string::npos)
            return name;
    }
}

// ---- the standard content ----

struct name_sizes {
    const char *name;
    size_t size;
};

// Inline data (up to max_inline, 2048 bytes), a single extent ending in a
// partial sector, and larger extents.
const name_sizes plain_files[] = {
    {"small.txt", 100},       {"empty", 0},
    {"inline.bin", 2000},     {"tail.bin", 3000},
    {"regular.bin", 1048699}, {"dir/sub/deep.txt", 77},
};

// The files every layout test holds: inline, regular, many extents, a
// deleted-and-rewritten file, holes, preallocated ranges, links, a large
// directory, and subvolumes inside the top level.
bool fill_standard(const std::string &m)
{
    bool ok = shell("mkdir -p " + shell_quote(m + "/dir/sub") + " " + shell_quote(m + "/many"));
    uint32_t seed = 1;
    for (const auto &f : plain_files)
        ok = ok && write_file(m + "/" + f.name, pattern(f.size, seed++).data(), f.size);

    // Many extents: pieces written and synced one by one out of order, then
    // small overwrites that split them (extents used from an offset).
    const size_t piece = 40000;
    for (int i = 0; ok && i < 40; ++i)
        ok = write_at(m + "/steps.bin", static_cast<uint64_t>((i * 7) % 40) * piece,
                      pattern(piece, 100 + i));
    for (uint64_t at : {100000u, 777777u, 1500001u})
        ok = ok && write_at(m + "/steps.bin", at, pattern(5000, static_cast<uint32_t>(at)));

    // Deleted and written again under the same name, after other files.
    ok = ok && write_at(m + "/rewritten.bin", 0, pattern(300000, 7));
    ok = ok && shell("rm " + shell_quote(m + "/rewritten.bin") + " && sync");
    ok = ok && write_at(m + "/filler.bin", 0, pattern(200000, 8));
    ok = ok && write_at(m + "/rewritten.bin", 0, pattern(123456, 9));

    // Holes: data at the start, in the middle, and up to the end.
    ok = ok && shell("truncate -s 20000000 " + shell_quote(m + "/sparse.bin"));
    ok = ok && write_at(m + "/sparse.bin", 0, pattern(4096, 10));
    ok = ok && write_at(m + "/sparse.bin", 7000123, pattern(100000, 11));
    ok = ok && write_at(m + "/sparse.bin", 20000000 - 10, pattern(10, 12));
    ok = ok && shell("truncate -s 5000 " + shell_quote(m + "/sparse-only.bin"));

    // Preallocated: a written range inside, and a range past the end of the
    // file that must not be read.
    ok = ok && shell("fallocate -l 4000000 " + shell_quote(m + "/prealloc.bin"));
    ok = ok && write_at(m + "/prealloc.bin", 1000000, pattern(100000, 13));
    ok = ok && write_at(m + "/prealloc-tail.bin", 0, pattern(50000, 14));
    ok = ok && shell("fallocate -n -o 50000 -l 1000000 " + shell_quote(m + "/prealloc-tail.bin"));

    // Links: relative, through "..", absolute, to a directory; a hard link.
    ok = ok && shell("cd " + shell_quote(m) +
                     " && ln -s small.txt link && ln -s ../small.txt dir/up"
                     " && ln -s /dir/sub/deep.txt dir/abs && ln -s dir dirlink"
                     " && ln -s nowhere dangling && ln small.txt hard.txt");
    std::string utf8 = "\xc3\xa4rger \xe2\x82\xac.txt";
    ok = ok && write_file(m + "/" + utf8, "umlaut", 6);

    // Two names with one hash, in one directory item.
    ok = ok && shell("mkdir " + shell_quote(m + "/hash"));
    ok = ok && write_file(m + "/hash/collide", "first", 5);
    ok = ok && write_file(m + "/hash/" + same_hash_as("collide"), "second", 6);

    // A directory over several leaves, with names of every length up to the
    // longest btrfs allows.
    for (int i = 0; ok && i < 1200; ++i) {
        std::string name = "entry-" + std::to_string(i) + "-";
        name += std::string(static_cast<size_t>(i % 240), 'x');
        ok = write_file(m + "/many/" + name, name.data(), name.size() % 50);
    }
    ok = ok && write_file(m + "/many/" + std::string(255, 'L'), "longest", 7);

    // A subvolume with one nested inside it.
    ok = ok && shell("btrfs subvolume create " + shell_quote(m + "/vol") + " >/dev/null");
    ok = ok && write_file(m + "/vol/in.txt", "in the subvolume", 16);
    ok = ok && shell("btrfs subvolume create " + shell_quote(m + "/vol/inner") + " >/dev/null");
    ok = ok && write_at(m + "/vol/inner/x.bin", 0, pattern(70000, 15));
    return ok && shell("sync");
}

// ---- layouts ----

struct layout {
    const char *name;
    const char *mkfs_options;
};

void PrintTo(const layout &l, std::ostream *os) { *os << l.name; }

class Layouts : public testing::TestWithParam<layout> {};

// Everything Linux wrote reads back the same through the reader, on every
// node size, metadata profile and hole format.
TEST_P(Layouts, EveryFileAndListingEqualsTheMount)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_fs fs;
    ASSERT_TRUE(make_btrfs(fs, GetParam().mkfs_options));
    ASSERT_TRUE(fill_standard(fs.mount_point()));
    ASSERT_TRUE(mount_again(fs));
    const std::string &m = fs.mount_point();

    // The fixture has what it is meant to have.
    std::string dump = dump_tree(fs.device());
    EXPECT_GE(extent_items(dump, inode_of(m + "/steps.bin")), 20);
    EXPECT_TRUE(used_from_offset(dump)) << "no extent used from an offset";
    EXPECT_NE(dump.find("prealloc data"), std::string::npos);
    EXPECT_NE(dump.find("inline extent data size 2000"), std::string::npos);
    int leaves = 0;
    for (size_t at = dump.find("\nleaf "); at != std::string::npos;
         at = dump.find("\nleaf ", at + 1))
        ++leaves;
    EXPECT_GE(leaves / 2, 3) << "the file tree fits fewer leaves"; // two lines a leaf

    reader r(fs.image());
    ASSERT_EQ(r.mounted, FS_OK) << fs_error_text(r.mounted);
    EXPECT_STREQ(r.volume.kind, "btrfs");
    EXPECT_LE(r.disk.allocated(), MAX_MOUNT_MEMORY);
    EXPECT_GT(compare_tree(r.volume, m), 1220u);

    // Links followed by the path walk.
    const struct {
        const char *path, *host;
    } followed[] = {
        {"/link", "small.txt"},
        {"/dir/up", "small.txt"},
        {"/dir/abs", "dir/sub/deep.txt"},
        {"/dirlink/sub/deep.txt", "dir/sub/deep.txt"},
        {"/dir/../small.txt", "small.txt"},
        {"/../../small.txt", "small.txt"},
        {"/vol/inner/x.bin", "vol/inner/x.bin"},
    };
    for (const auto &c : followed) {
        bytes data;
        EXPECT_EQ(read_path(r.volume, c.path, data), FS_OK) << c.path;
        EXPECT_TRUE(data == read_file(m + "/" + c.host)) << c.path;
    }
    bytes data;
    EXPECT_EQ(read_path(r.volume, "/dangling", data), FS_E_NOENT);
    EXPECT_EQ(read_path(r.volume, "/small.txt/x", data), FS_E_NOTDIR);
    EXPECT_EQ(read_path(r.volume, "/dir", data), FS_E_ISDIR);
    EXPECT_EQ(read_path(r.volume, "/many/entry-1-", data), FS_E_NOENT); // a prefix of a name
    EXPECT_EQ(read_path(r.volume, "/SMALL.TXT", data), FS_E_NOENT);
    EXPECT_EQ(read_path(r.volume, ("/many/" + std::string(256, 'L')).c_str(), data), FS_E_NOENT);
    // Above the root of a subvolume inside the volume is not followed.
    EXPECT_EQ(read_path(r.volume, "/vol/../small.txt", data), FS_E_UNSUPPORTED);

    // A listing stops where its callback says, with the callback's value.
    fs_file many;
    ASSERT_EQ(fs_open(&r.volume, "/many", &many), FS_OK);
    int calls = 0;
    auto stop_at_500 = [](void *ctx, const char *, uint32_t, int) {
        return ++*static_cast<int *>(ctx) == 500 ? 7 : 0;
    };
    EXPECT_EQ(r.volume.ops->readdir(&r.volume, &many, stop_at_500, &calls), 7);
    EXPECT_EQ(calls, 500);
}

INSTANTIATE_TEST_SUITE_P(BtrfsReader, Layouts,
                         testing::Values(layout{"default", ""}, layout{"nodes4k", "-n 4096"},
                                         layout{"nodes64k_single", "-n 65536 -m single"},
                                         layout{"dup_data", "-m dup -d dup"},
                                         layout{"explicit_holes", "-O ^no-holes"},
                                         layout{"mixed_groups", "-M"}),
                         [](const testing::TestParamInfo<layout> &info) {
                             return std::string(info.param.name);
                         });

// Reads at any offset and length, across extents, holes and preallocated
// ranges, give the file's bytes; at the end of the file they stop.
TEST(BtrfsReader, ReadsPiecesAnywhere)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_fs fs;
    ASSERT_TRUE(make_btrfs(fs, "-O ^no-holes"));
    ASSERT_TRUE(fill_standard(fs.mount_point()));
    ASSERT_TRUE(mount_again(fs));
    reader r(fs.image());
    ASSERT_EQ(r.mounted, FS_OK) << fs_error_text(r.mounted);

    const struct {
        const char *file;
        uint64_t offset;
        uint32_t len;
    } pieces[] = {
        {"steps.bin", 0, 1},
        {"steps.bin", 39999, 2},
        {"steps.bin", 99999, 5002},
        {"steps.bin", 511, 1000000},
        {"steps.bin", 1599990, 100},
        {"sparse.bin", 4000, 200},
        {"sparse.bin", 6999999, 300},
        {"sparse.bin", 19999000, 5000},
        {"sparse-only.bin", 10, 10},
        {"prealloc.bin", 999990, 20},
        {"prealloc.bin", 1099990, 3000000},
        {"inline.bin", 1999, 10},
        {"prealloc-tail.bin", 49000, 60000},
        {"tail.bin", 2999, 1},
        {"tail.bin", 3000, 1},
    };
    for (const auto &p : pieces) {
        SCOPED_TRACE(std::string(p.file) + " at " + std::to_string(p.offset));
        bytes host = read_file(fs.mount_point() + "/" + p.file);
        size_t end = std::min<size_t>(host.size(), p.offset + p.len);
        bytes want(host.begin() + static_cast<long>(std::min<size_t>(p.offset, host.size())),
                   host.begin() + static_cast<long>(end));
        fs_file f;
        ASSERT_EQ(fs_open(&r.volume, p.file, &f), FS_OK);
        bytes got(p.len + 1, 0xEE);
        int32_t n = r.volume.ops->read(&r.volume, &f, p.offset, got.data(), p.len);
        ASSERT_EQ(n, static_cast<int32_t>(want.size()));
        got.resize(static_cast<size_t>(n));
        EXPECT_TRUE(got == want);
    }
}

// A kernel written in one go is read extent by extent: one disk read per
// extent straight into the caller's buffer, plus the tree blocks.
TEST(BtrfsReader, ReadsLargeExtentsInOneCallEach)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_fs fs;
    ASSERT_TRUE(make_btrfs(fs, ""));
    const size_t size = 8u << 20;
    ASSERT_TRUE(write_at(fs.mount_point() + "/vmlinuz", 0, pattern(size, 42)));
    ASSERT_TRUE(mount_again(fs));
    int extents = extent_items(dump_tree(fs.device()), inode_of(fs.mount_point() + "/vmlinuz"));
    ASSERT_GE(extents, 1);

    reader r(fs.image());
    ASSERT_EQ(r.mounted, FS_OK) << fs_error_text(r.mounted);
    fs_volume probed{};
    ASSERT_EQ(fs_mount(&probed, r.disk.disk()), FS_OK);
    EXPECT_STREQ(probed.kind, "btrfs");
    fs_file f;
    ASSERT_EQ(fs_open(&r.volume, "/vmlinuz", &f), FS_OK);
    uint64_t calls = r.disk.read_calls(), sectors = r.disk.sectors_read();
    bytes data(size);
    ASSERT_EQ(fs_read_all(&r.volume, &f, data.data(), size), static_cast<int32_t>(size));
    EXPECT_TRUE(data == read_file(fs.mount_point() + "/vmlinuz"));
    // Each extent in one call; at most a few tree blocks on the way.
    EXPECT_LE(r.disk.read_calls() - calls, static_cast<uint64_t>(extents) + 4);
    EXPECT_LE(r.disk.sectors_read() - sectors, size / 512 + 4 * 32);
    std::cout << "extents " << extents << ", reads " << r.disk.read_calls() - calls
              << ", memory at mount " << r.disk.allocated() << " bytes\n";
}

// ---- subvolumes ----

TEST(BtrfsReader, OpensTheSubvolumeAsked)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_fs fs;
    ASSERT_TRUE(make_btrfs(fs, ""));
    const std::string m = fs.mount_point();
    auto subvolume = [&](const std::string &path) {
        return shell("btrfs subvolume create " + shell_quote(m + "/" + path) + " >/dev/null");
    };
    auto mark = [&](const std::string &dir, const std::string &text) {
        return write_file(m + "/" + dir + "/which", text.data(), text.size());
    };
    ASSERT_TRUE(mark("", "top"));
    ASSERT_TRUE(subvolume("@") && mark("@", "at"));
    ASSERT_TRUE(subvolume("@/boot") && mark("@/boot", "at-boot"));
    ASSERT_TRUE(shell("mkdir " + shell_quote(m + "/plain")) && mark("plain", "plain"));
    ASSERT_TRUE(subvolume("a") && subvolume("a/x") && mark("a/x", "a-x"));
    ASSERT_TRUE(subvolume("b") && subvolume("b/x") && mark("b/x", "b-x"));
    ASSERT_TRUE(shell("btrfs subvolume snapshot " + shell_quote(m + "/@") + " " +
                      shell_quote(m + "/snap") + " >/dev/null"));
    ASSERT_TRUE(mark("@", "at, after the snapshot"));
    ASSERT_TRUE(shell("sync"));

    // The default subvolume (a path below the top level, "" for the top
    // level), the name the loader was given, and what it finds.
    const struct {
        const char *set_default;
        const char *name;
        int result;
        const char *which;
    } cases[] = {
        {"", nullptr, FS_OK, "top"},
        {"", "", FS_OK, "top"},
        {"", "@", FS_OK, "at, after the snapshot"},
        {"", "@/boot", FS_OK, "at-boot"},
        {"", "/@//boot/", FS_OK, "at-boot"},
        {"", "snap", FS_OK, "at"},
        {"", "plain", FS_E_NOENT, nullptr}, // a directory, not a subvolume
        {"", "boot", FS_E_NOENT, nullptr},  // only the default is found by its own name
        {"", "missing", FS_E_NOENT, nullptr},
        {"", "which", FS_E_NOENT, nullptr},
        {"@", nullptr, FS_OK, "at, after the snapshot"},
        {"@", "@", FS_OK, "at, after the snapshot"},
        {"@/boot", nullptr, FS_OK, "at-boot"},
        {"@/boot", "boot", FS_OK, "at-boot"}, // as the installer records it
        {"@/boot", "@", FS_OK, "at, after the snapshot"},
        {"b/x", "x", FS_OK, "b-x"}, // two subvolumes called x: the default one
        {"a/x", "x", FS_OK, "a-x"},
        {"snap", nullptr, FS_OK, "at"},
    };
    std::string current = "-";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("default '") + c.set_default + "', name " +
                     (c.name ? c.name : "NULL"));
        if (current != c.set_default) {
            ASSERT_TRUE(mount_again(fs, true));
            std::string target = m + "/" + c.set_default;
            ASSERT_TRUE(*c.set_default ? shell("btrfs subvolume set-default " + shell_quote(target))
                                       : shell("btrfs subvolume set-default 5 " + shell_quote(m)));
            ASSERT_TRUE(mount_again(fs));
            current = c.set_default;
        }
        reader r(fs.image(), c.name);
        ASSERT_EQ(r.mounted, c.result) << fs_error_text(r.mounted);
        if (c.result != FS_OK)
            continue;
        bytes data;
        ASSERT_EQ(read_path(r.volume, "/which", data), FS_OK);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.which);
        // Paths start at the subvolume's root, and ".." stays there.
        ASSERT_EQ(read_path(r.volume, "/../which", data), FS_OK);
        EXPECT_EQ(std::string(data.begin(), data.end()), c.which);
    }

    // In a snapshot, a subvolume that was inside the original is an empty
    // directory, as Linux shows it.
    reader snap(fs.image(), "snap");
    ASSERT_EQ(snap.mounted, FS_OK);
    listing names;
    EXPECT_EQ(list_dir(snap.volume, "/boot", names), FS_OK);
    EXPECT_TRUE(names.empty());
    bytes data;
    EXPECT_EQ(read_path(snap.volume, "/boot/which", data), FS_E_NOENT);
    EXPECT_EQ(read_path(snap.volume, "/boot/../which", data), FS_E_UNSUPPORTED);

    // The whole tree from the top level, subvolumes included.
    reader top(fs.image(), "/");
    ASSERT_EQ(top.mounted, FS_OK);
    EXPECT_GE(compare_tree(top.volume, m), 10u);
}

// ---- what the reader refuses ----

// Compressed data, inline or in extents, with every algorithm Linux has: the
// file is refused, the rest of the file system still reads.
TEST(BtrfsReader, RefusesCompressedFiles)
{
    ASSERT_TRUE(btrfs_tools());
    const char *const algorithms[] = {"zlib", "lzo", "zstd"}; // numbered 1, 2, 3 on disk
    for (int number = 1; number <= 3; ++number) {
        const char *algorithm = algorithms[number - 1];
        SCOPED_TRACE(algorithm);
        scratch_fs fs;
        ASSERT_TRUE(make_btrfs(fs, "", std::string("compress-force=") + algorithm));
        const std::string m = fs.mount_point();
        ASSERT_TRUE(write_at(m + "/big.txt", 0, text(300000)));
        ASSERT_TRUE(write_at(m + "/small.txt", 0, text(1500)));
        ASSERT_TRUE(mount_again(fs, true));
        // Random data stays uncompressed.
        ASSERT_TRUE(write_at(m + "/plain.bin", 0, pattern(200000, 3)));
        ASSERT_TRUE(mount_again(fs));
        std::string dump = dump_tree(fs.device());
        ASSERT_NE(dump.find("compression " + std::to_string(number)), std::string::npos)
            << "nothing compressed";

        reader r(fs.image());
        ASSERT_EQ(r.mounted, FS_OK) << fs_error_text(r.mounted);
        bytes data;
        EXPECT_EQ(read_path(r.volume, "/big.txt", data), FS_E_UNSUPPORTED);
        EXPECT_EQ(read_path(r.volume, "/small.txt", data), FS_E_UNSUPPORTED);
        EXPECT_EQ(read_path(r.volume, "/plain.bin", data), FS_OK);
        EXPECT_TRUE(data == read_file(m + "/plain.bin"));
        listing names;
        EXPECT_EQ(list_dir(r.volume, "/", names), FS_OK);
        EXPECT_EQ(names.size(), 3u);
    }
}

TEST(BtrfsReader, RefusesSeveralDevicesAndOtherChecksums)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_dir dir;
    const std::string one = dir.path() + "/one.img", two = dir.path() + "/two.img";
    ASSERT_TRUE(shell("truncate -s 128M " + shell_quote(one) + " " + shell_quote(two)));
    ASSERT_TRUE(
        shell("mkfs.btrfs -q -f -d single -m single " + shell_quote(one) + " " + shell_quote(two)));
    for (const std::string &image : {one, two}) {
        reader r(image);
        EXPECT_EQ(r.mounted, FS_E_UNSUPPORTED) << image;
    }

    for (const char *csum : {"xxhash", "sha256", "blake2"}) {
        ASSERT_TRUE(shell("mkfs.btrfs -q -f --csum " + std::string(csum) + " " + shell_quote(one)));
        reader r(one);
        EXPECT_EQ(r.mounted, FS_E_UNSUPPORTED) << csum;
    }

    ASSERT_TRUE(
        shell("truncate -s 0 " + shell_quote(one) + " && truncate -s 1M " + shell_quote(one)));
    reader none(one);
    EXPECT_EQ(none.mounted, FS_E_NOFS);
    fs_volume v{};
    EXPECT_EQ(fs_mount(&v, none.disk.disk()), FS_E_NOFS);
}

// ---- damaged tree blocks ----

uint32_t crc32c(const unsigned char *p, size_t n)
{
    uint32_t c = ~0u;
    while (n--) {
        c ^= *p++;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
    }
    return ~c;
}

void put_le(unsigned char *p, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_le(const unsigned char *p, int n)
{
    uint64_t v = 0;
    for (int i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// Device offsets of every copy of the tree block at logical address at.
std::vector<uint64_t> copies_of(const std::string &image, uint64_t at, uint32_t nodesize)
{
    std::string out;
    std::vector<uint64_t> where;
    if (!shell("btrfs-map-logical -l " + std::to_string(at) + " -b " + std::to_string(nodesize) +
                   " " + shell_quote(image),
               &out))
        return where;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t p = line.find("physical ");
        if (p != std::string::npos)
            where.push_back(std::stoull(line.substr(p + 9)));
    }
    return where;
}

// Changes every copy of the block: edit, then (unless it is a bad checksum
// that is wanted) the checksum made right again.
bool damage(const std::string &image, uint64_t at, uint32_t nodesize,
            const std::function<void(unsigned char *)> &edit, bool fix_checksum)
{
    std::vector<uint64_t> copies = copies_of(image, at, nodesize);
    if (copies.empty())
        return false;
    scoped_fd fd(open(image.c_str(), O_RDWR));
    for (uint64_t off : copies) {
        bytes block(nodesize);
        if (pread(fd.get(), block.data(), nodesize, static_cast<off_t>(off)) != nodesize)
            return false;
        edit(block.data());
        if (fix_checksum)
            put_le(block.data(), crc32c(block.data() + 32, nodesize - 32), 4);
        if (pwrite(fd.get(), block.data(), nodesize, static_cast<off_t>(off)) != nodesize)
            return false;
    }
    return true;
}

// The number after prefix on the first line of a dump (dump-tree,
// dump-super) that starts with prefix, or on the last one.
uint64_t number_after(const std::string &dump, const std::string &prefix, bool last = false)
{
    std::istringstream lines(dump);
    uint64_t found = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            found = std::stoull(line.substr(prefix.size()));
            if (!last)
                break;
        }
    }
    return found;
}

TEST(BtrfsReader, RefusesDamagedTreeBlocks)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_fs fs;
    const uint32_t nodesize = 4096; // small nodes: the file tree has inner nodes
    ASSERT_TRUE(make_btrfs(fs, "-n 4096"));
    const std::string m = fs.mount_point();
    ASSERT_TRUE(shell("mkdir " + shell_quote(m + "/many")));
    for (int i = 0; i < 300; ++i) {
        std::string name = "file-" + std::to_string(i);
        ASSERT_TRUE(write_file(m + "/many/" + name, name.data(), name.size()));
    }
    ASSERT_TRUE(mount_again(fs));

    std::string super, files, chunks;
    ASSERT_TRUE(shell("btrfs inspect-internal dump-super " + shell_quote(fs.image()), &super));
    files = dump_tree(fs.device());
    chunks = dump_tree(fs.device(), "chunk");
    const struct {
        const char *name;
        uint64_t at;
        bool mount_fails; // else some files of many/ fail
    } blocks[] = {
        {"root tree", number_after(super, "root\t"), true},
        {"chunk tree", number_after(chunks, "leaf "), true},
        {"file tree root node", number_after(files, "node "), true},
        {"last file tree leaf", number_after(files, "leaf ", true), false},
    };
    const struct {
        const char *name;
        std::function<void(unsigned char *)> edit;
        bool fix_checksum;
    } damages[] = {
        {"a flipped byte", [](unsigned char *b) { b[nodesize - 1] ^= 0x40; }, false},
        {"another generation",
         [](unsigned char *b) { put_le(b + 0x50, get_le(b + 0x50, 8) + 1, 8); }, true},
        {"another level", [](unsigned char *b) { b[0x64] ^= 1; }, true},
        {"another address",
         [](unsigned char *b) { put_le(b + 0x30, get_le(b + 0x30, 8) + nodesize, 8); }, true},
        {"another fsid", [](unsigned char *b) { b[0x20] ^= 1; }, true},
        {"too many items", [](unsigned char *b) { put_le(b + 0x60, 0xFFFF, 4); }, true},
        {"items outside the block, or pointers to itself",
         [](unsigned char *b) {
             uint32_t n = static_cast<uint32_t>(get_le(b + 0x60, 4));
             for (uint32_t i = 0; i < n; ++i) {
                 if (b[0x64] == 0)
                     put_le(b + 0x65 + i * 25 + 17, nodesize - 0x65 - 4, 4); // data offset
                 else
                     std::memcpy(b + 0x65 + i * 33 + 17, b + 0x30, 8); // block pointer
             }
         },
         true},
    };
    for (const auto &block : blocks) {
        ASSERT_NE(block.at, 0u) << block.name;
        for (const auto &d : damages) {
            SCOPED_TRACE(std::string(block.name) + ", " + d.name);
            const std::string copy = fs.work_dir() + "/damaged.img";
            ASSERT_TRUE(
                shell("cp --sparse=always " + shell_quote(fs.image()) + " " + shell_quote(copy)));
            ASSERT_TRUE(damage(copy, block.at, nodesize, d.edit, d.fix_checksum));
            reader r(copy);
            if (block.mount_fails) {
                EXPECT_EQ(r.mounted, FS_E_CORRUPT) << fs_error_text(r.mounted);
                continue;
            }
            ASSERT_EQ(r.mounted, FS_OK) << fs_error_text(r.mounted);
            int damaged = 0;
            for (int i = 0; i < 300; ++i) {
                std::string name = "file-" + std::to_string(i);
                bytes data;
                int res = read_path(r.volume, "/many/" + name, data);
                if (res == FS_E_CORRUPT) {
                    ++damaged;
                    continue;
                }
                EXPECT_EQ(res, FS_OK) << name;
                if (res == FS_OK) {
                    EXPECT_EQ(std::string(data.begin(), data.end()), name);
                }
            }
            EXPECT_GT(damaged, 0);
        }
    }

    // A damaged superblock.
    const std::string copy = fs.work_dir() + "/damaged.img";
    ASSERT_TRUE(shell("cp --sparse=always " + shell_quote(fs.image()) + " " + shell_quote(copy)));
    {
        scoped_fd fd(open(copy.c_str(), O_RDWR));
        unsigned char label = 'X';
        ASSERT_EQ(pwrite(fd.get(), &label, 1, SUPER + 0x12B), 1);
    }
    reader r(copy);
    EXPECT_EQ(r.mounted, FS_E_CORRUPT);
}

// Every file and directory the reader finds from dir, to a depth of 8 and
// at most 3000 in all, opened, listed and read (at most 1 MiB of each):
// whatever the disk holds, this ends without a fault.
void walk(fs_volume &v, const fs_file &dir, int depth, int &seen)
{
    listing names;
    auto add = [](void *ctx, const char *name, uint32_t len, int type) {
        static_cast<listing *>(ctx)->emplace_back(std::string(name, len), type);
        return 0;
    };
    if (v.ops->readdir(&v, &dir, add, &names) < 0 && names.empty())
        return;
    static bytes data(1 << 20);
    for (const auto &n : names) {
        fs_file f;
        if (++seen > 3000 ||
            v.ops->lookup(&v, &dir, n.first.data(), static_cast<uint32_t>(n.first.size()), &f) < 0)
            continue;
        if (f.type == FS_TYPE_DIR && depth < 8)
            walk(v, f, depth + 1, seen);
        else if (f.type != FS_TYPE_DIR)
            v.ops->read(&v, &f, 0, data.data(), static_cast<uint32_t>(data.size()));
    }
}

// Random damage to the items of every tree block (keys, offsets, sizes and
// contents, with the checksum made right again, so that the checks behind
// it are what stands): the reader mounts or refuses, reads or refuses,
// never reads or writes outside its buffers (the sanitizer build) and
// never loops for ever.
TEST(BtrfsReader, SurvivesDamagedItems)
{
    ASSERT_TRUE(btrfs_tools());
    scratch_fs fs;
    const uint32_t nodesize = 4096;
    ASSERT_TRUE(make_btrfs(fs, "-n 4096 -O ^no-holes"));
    const std::string m = fs.mount_point();
    ASSERT_TRUE(shell("mkdir -p " + shell_quote(m + "/dir/sub") + " && ln -s dir/sub " +
                      shell_quote(m + "/link") + " && btrfs subvolume create " +
                      shell_quote(m + "/vol") + " >/dev/null"));
    for (int i = 0; i < 60; ++i) {
        std::string name = "/dir/f" + std::to_string(i);
        ASSERT_TRUE(write_at(m + name, static_cast<uint64_t>(i % 3) * 9000,
                             pattern(static_cast<size_t>(i * 997 % 20000), i)));
    }
    ASSERT_TRUE(write_at(m + "/vol/big", 0, pattern(300000, 5)));
    ASSERT_TRUE(mount_again(fs));

    // Every tree block of every tree.
    std::string dump;
    ASSERT_TRUE(shell("btrfs inspect-internal dump-tree " + shell_quote(fs.device()), &dump));
    std::vector<uint64_t> blocks;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);)
        if ((line.rfind("leaf ", 0) == 0 || line.rfind("node ", 0) == 0) &&
            line.find(" items ") != std::string::npos)
            blocks.push_back(std::stoull(line.substr(5)));
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
    ASSERT_GE(blocks.size(), 8u);
    std::vector<std::vector<uint64_t>> copies;
    for (uint64_t at : blocks)
        copies.push_back(copies_of(fs.image(), at, nodesize));
    ASSERT_TRUE(fs.unmount());

    const std::string image = fs.image();
    std::mt19937 gen(2024);
    int mounted = 0;
    for (int round = 0; round < 400; ++round) {
        size_t which = gen() % blocks.size();
        SCOPED_TRACE("round " + std::to_string(round) + ", block " + std::to_string(blocks[which]));
        uint32_t changes = 1 + gen() % 4;
        std::vector<std::pair<uint32_t, unsigned char>> edits;
        for (uint32_t i = 0; i < changes; ++i) {
            // Mostly the header and the item headers, where the numbers are.
            uint32_t at = gen() % 2 ? 0x60 + gen() % 0x200 : 0x20 + gen() % (nodesize - 0x20);
            edits.emplace_back(at, static_cast<unsigned char>(gen()));
        }
        auto apply = [&](unsigned char *block) {
            for (const auto &e : edits)
                block[e.first] = e.first == 0x64 && e.second > 8 ? e.second % 9 : e.second;
        };
        scoped_fd fd(open(image.c_str(), O_RDWR));
        ASSERT_GE(fd.get(), 0);
        std::vector<bytes> originals;
        for (uint64_t off : copies[which]) {
            bytes block(nodesize);
            ASSERT_EQ(pread(fd.get(), block.data(), nodesize, static_cast<off_t>(off)), nodesize);
            originals.push_back(block);
            apply(block.data());
            put_le(block.data(), crc32c(block.data() + 32, nodesize - 32), 4);
            ASSERT_EQ(pwrite(fd.get(), block.data(), nodesize, static_cast<off_t>(off)), nodesize);
        }
        {
            reader r(image);
            if (r.mounted == FS_OK) {
                ++mounted;
                fs_file root;
                ASSERT_EQ(r.volume.ops->root(&r.volume, &root), FS_OK);
                int seen = 0;
                walk(r.volume, root, 0, seen);
            } else {
                EXPECT_LT(r.mounted, 0);
            }
        }
        for (size_t i = 0; i < originals.size(); ++i)
            ASSERT_EQ(pwrite(fd.get(), originals[i].data(), nodesize,
                             static_cast<off_t>(copies[which][i])),
                      nodesize);
    }
    EXPECT_GT(mounted, 100);
}

// ---- the loader's build ----

TEST(BtrfsReader, LoaderObjectNeedsOnlyTheSharedHelpers)
{
    ASSERT_TRUE(require_tool("nm") && require_tool("objdump"));
    std::string out;
    ASSERT_EQ(run_command("nm -u " + shell_quote(LOADER_BTRFS_OBJECT), &out), 0) << out;
    std::istringstream lines(out);
    std::string kind, name;
    while (lines >> kind >> name) {
        EXPECT_EQ(kind, "U");
        EXPECT_TRUE(name.rfind("fs_", 0) == 0 || name == "memcpy" || name == "memset" ||
                    name == "memcmp" || name == "memmove")
            << "undefined symbol " << name;
    }
    ASSERT_EQ(run_command("objdump -f " + shell_quote(LOADER_BTRFS_OBJECT), &out), 0) << out;
    EXPECT_NE(out.find("elf32-i386"), std::string::npos) << out;
}

} // namespace
