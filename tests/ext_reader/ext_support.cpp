/*
 * Builds ext images from a reference tree and checks what the reader returns against debugfs or
 * against the mounted file system. make_tree fills a directory, make_image packs it with mkfs, and
 * ext_volume mounts the result and passes open, lookup, read and readdir calls to the volume's
 * operations. The debugfs helpers run the tool on the same image and parse its text. The two
 * expect functions join both sides: they walk a dumped or mounted tree, compare contents and link
 * targets, then compare the listing of each directory found. Errors are reported as gtest
 * failures, so the calls belong inside a running test.
 */
#include "tests/ext_reader/ext_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

namespace stdfs = std::filesystem;

// gtest finds this by argument-dependent lookup and uses it when a comparison of listings fails,
// so a mismatch shows names and types instead of raw bytes.
void PrintTo(const dir_entry &e, std::ostream *os)
{
    *os << "{\"" << e.name << "\", " << e.type << "}";
}

ext_volume::ext_volume(const std::string &image) : disk_(image)
{
    // When the disk does not open, result_ keeps its initial FS_E_IO. Callers check mount_result()
    // before the other methods, because those go through the volume that ext_mount fills in.
    if (disk_.ok())
        result_ = ext_mount(&v_, disk_.disk());
}

int ext_volume::open(const std::string &path, fs_file *out)
{
    return fs_open(&v_, path.c_str(), out);
}

int ext_volume::open_link(const std::string &path, fs_file *out)
{
    // The slash stays with the parent, so "/links/rel" becomes "/links/" and "rel", and "/big"
    // becomes "/" and "big". A path without a slash is looked up in the root.
    size_t slash = path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    fs_file dir;
    int r = open(parent, &dir);
    if (r < 0)
        return r;
    // lookup works on one name in one directory and does not resolve the link it finds. That is
    // the difference from open().
    return v_.ops->lookup(&v_, &dir, name.data(), static_cast<uint32_t>(name.size()), out);
}

int ext_volume::read(const fs_file &f, std::vector<unsigned char> *out)
{
    out->assign(f.size, 0);
    // The size is narrowed to 32 bits and the count comes back signed, so this suits files below 2
    // GiB.
    int32_t got = v_.ops->read(&v_, &f, 0, out->data(), static_cast<uint32_t>(f.size));
    if (got < 0)
        return got;
    // A short count without an error code would otherwise pass for success, with the rest of the
    // buffer still holding the zeros from assign().
    if (static_cast<uint64_t>(got) != f.size) {
        ADD_FAILURE() << "read gave " << got << " of " << f.size << " bytes";
        return FS_E_IO;
    }
    return FS_OK;
}

int ext_volume::list(const fs_file &dir, std::vector<dir_entry> *out)
{
    out->clear();
    // The lambda captures nothing, so that it converts to the plain function pointer readdir
    // takes; the vector travels through ctx. The name is built from pointer and length, without
    // relying on a terminating zero. Returning 0 lets the listing go on.
    auto add = [](void *ctx, const char *name, uint32_t len, int type) {
        static_cast<std::vector<dir_entry> *>(ctx)->push_back({std::string(name, len), type});
        return 0;
    };
    return v_.ops->readdir(&v_, &dir, add, out);
}

std::vector<unsigned char> pattern(size_t size, uint32_t seed)
{
    // The C++ standard fixes the output of mt19937, so a size and seed give the same bytes on any
    // platform. Each byte is the top eight bits of one 32-bit output.
    std::mt19937 gen(seed);
    std::vector<unsigned char> data(size);
    for (auto &b : data)
        b = static_cast<unsigned char>(gen() >> 24);
    return data;
}

namespace {

void put(const std::string &path, const std::vector<unsigned char> &data)
{
    // ASSERT in a helper returns from the helper alone. make_tree carries on after a failed put,
    // but the test is already marked as failed.
    ASSERT_TRUE(write_file(path, data.data(), data.size())) << path;
}

void link_to(const std::string &target, const std::string &path)
{
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

int type_of_mode(unsigned mode)
{
    // The mask keeps the file type bits of a Unix mode and drops the permissions: 0100644 &
    // 0170000 is 0100000, a regular file. Devices, sockets and FIFOs all become FS_TYPE_OTHER.
    switch (mode & 0170000) {
    case 0100000: return FS_TYPE_FILE;
    case 0040000: return FS_TYPE_DIR;
    case 0120000: return FS_TYPE_SYMLINK;
    default: return FS_TYPE_OTHER;
    }
}

} // namespace

void make_tree(const std::string &root)
{
    // The link to the file in this directory has a target of 1 + 4 + 100 + 7 = 112 bytes, too long
    // to be kept inside the inode.
    const std::string long_dir = "dir/" + std::string(100, 'L');
    for (const char *d : {"sizes", "dir/sub/deeper", "dir/many", "links", "emptydir"})
        stdfs::create_directories(root + "/" + std::string(d));
    stdfs::create_directories(root + "/" + long_dir);
    // The sizes lie just below, on and just above 60, 1024, 4096 and 65536, plus 0 and 1. The size
    // is also the seed, so the files do not share their content.
    for (uint32_t size :
         {0u, 1u, 59u, 60u, 61u, 1023u, 1024u, 1025u, 4095u, 4096u, 4097u, 65535u, 65536u, 65537u})
        put(root + "/sizes/s" + std::to_string(size), pattern(size, size));
    // 12345 is 3 * 4096 + 57, so with 4 KiB blocks the last block of this file holds 57 bytes.
    put(root + "/big", pattern((3u << 20) + 12345u, 1));
    put(root + "/kernel", pattern(KERNEL_SIZE, 2));
    put(root + "/dir/sub/deeper/file", pattern(5000, 3));
    put(root + "/" + long_dir + "/target", pattern(777, 4));
    // An entry with a five-letter name takes 8 + 5 bytes, rounded up to 16. 300 of them need 4800
    // bytes, more than one 4 KiB directory block.
    for (int i = 0; i < 300; ++i) {
        // A std::string first: g++ 12 at -O3 reports a false -Wrestrict inside
        // libstdc++ for a literal + a temporary std::string.
        std::string name = std::string("f") + std::to_string(1000 + i);
        // The content of each file is its own name, so a lookup that lands on a neighbour's inode
        // shows up as wrong content.
        put(root + "/dir/many/" + name, std::vector<unsigned char>(name.begin(), name.end()));
    }
    // 255 bytes is the longest name ext allows. The UTF-8 name is split into pieces because a hex
    // escape takes all hex digits that follow: "\xaf" directly before "c" would be read as one
    // escape.
    for (const std::string &name : {std::string("name with spaces"),
                                    std::string("\xc3\xbc"
                                                "n"
                                                "\xc3\xaf"
                                                "c"
                                                "\xc3\xb6"
                                                "d"
                                                "\xc3\xa9"),
                                    std::string(255, 'n')})
        put(root + "/dir/" + name, pattern(name.size(), 5));

    // Holes at the start of the data runs, inside blocks and at the end.
    scoped_fd sparse(open((root + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(sparse.get(), 0);
    const struct {
        off_t at;
        size_t len;
    } runs[] = {{0, 10}, {(1 << 20) + 5, 100}, {5 << 20, 70000}, {(8 << 20) - 7, 7}};
    // pwrite past the end leaves a hole before the run. The second run starts 5 bytes into a
    // block, the third ends 368 bytes into its eighteenth 4 KiB block, and the last ends exactly
    // at 8 MiB, which sets the file size.
    for (const auto &run : runs) {
        auto data = pattern(run.len, static_cast<uint32_t>(run.at));
        ASSERT_EQ(pwrite(sparse.get(), data.data(), run.len, run.at),
                  static_cast<ssize_t>(run.len));
    }

    link_to("../dir/sub/deeper/file", root + "/links/rel");
    link_to("/big", root + "/links/abs");
    link_to("/" + long_dir + "/target", root + "/links/slow");
    // chain1 leads over chain2 and chain3 to /sizes/s1, mixing a bare name, a "./" path and an
    // absolute path. loop1 and loop2 point at each other and never resolve.
    link_to("chain2", root + "/links/chain1");
    link_to("./chain3", root + "/links/chain2");
    link_to("/sizes/s1", root + "/links/chain3");
    link_to("loop2", root + "/links/loop1");
    link_to("loop1", root + "/links/loop2");
    link_to("/nowhere", root + "/links/dangling");
    link_to("../dir/sub", root + "/links/dirlink");
    // An ext inode has 60 bytes for block pointers, and a target shorter than that is stored
    // there. 59 bytes is the longest such target; 60 needs a data block.
    link_to(std::string(59, 'y'), root + "/links/fast59");
    link_to(std::string(60, 'z'), root + "/links/slow60");
    // The FIFO is the entry of the tree that must be listed as FS_TYPE_OTHER.
    ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
}

bool make_image(const std::string &mkfs, const std::string &src, const std::string &image,
                const std::string &size)
{
    std::string out;
    // mkfs and size go into the command unquoted, so mkfs may carry options of its own. The two
    // paths are quoted.
    std::string cmd = mkfs + " -q -F " + (src.empty() ? "" : "-d " + shell_quote(src) + " ") +
                      shell_quote(image) + " " + size;
    if (run_command(cmd, &out) != 0) {
        ADD_FAILURE() << cmd << " failed: " << out;
        return false;
    }
    return true;
}

std::string debugfs(const std::string &image, const std::string &request)
{
    std::string out;
    // The braces tie the redirection to debugfs itself, which keeps its version banner and
    // messages out of the text that the callers parse. The exit status is not looked at; a failed
    // request shows as missing output.
    run_command("{ debugfs -R " + shell_quote(request) + " " + shell_quote(image) +
                    " 2>/dev/null; }",
                &out);
    return out;
}

std::vector<unsigned char> debugfs_cat(const std::string &image, const std::string &path)
{
    std::string out = debugfs(image, "cat " + debugfs_path(path));
    return std::vector<unsigned char>(out.begin(), out.end());
}

std::string debugfs_path(const std::string &path) { return "\"" + path + "\""; }

std::map<std::string, std::vector<dir_entry>> debugfs_lists(const std::string &image,
                                                            const std::vector<std::string> &dirs)
{
    scratch_dir work;
    std::string commands;
    for (const auto &d : dirs)
        commands += "ls -p " + debugfs_path(d) + "\n";
    std::string cmd_file = work.path() + "/commands";
    write_file(cmd_file, commands.data(), commands.size());
    std::string out;
    run_command("{ debugfs -f " + shell_quote(cmd_file) + " " + shell_quote(image) +
                    " 2>/dev/null; }",
                &out);

    std::map<std::string, std::vector<dir_entry>> lists;
    std::istringstream lines(out);
    std::string line, current;
    // With -f, debugfs echoes a command before its output. The echo marks where the listing of the
    // next directory starts.
    const std::string echo = "debugfs: ls -p \"";
    while (std::getline(lines, line)) {
        if (line.rfind(echo, 0) == 0) {
            // Cuts the echoed prefix and the closing quote: from debugfs: ls -p "/dir" the key
            // /dir remains, in the same form as the caller passed it.
            current = line.substr(echo.size(), line.size() - echo.size() - 1);
            // Creates the key even if no entry follows, so that an empty directory differs from
            // one debugfs did not list.
            lists[current];
            continue;
        }
        // /inode/mode/uid/gid/name/size/
        std::vector<std::string> fields;
        std::string field;
        std::istringstream parts(line);
        while (std::getline(parts, field, '/'))
            fields.push_back(field);
        // A line like /12/100644/0/0/name/5/ splits into an empty field and six values. A
        // directory has an empty size between its last two slashes, which still counts as the
        // seventh field.
        if (fields.size() < 7 || !fields[0].empty())
            continue;
        // Inode 0 marks an unused directory entry, which is no file.
        if (fields[1] == "0" || fields[5] == "." || fields[5] == "..")
            continue;
        lists[current].push_back({fields[5], type_of_mode(std::stoul(fields[2], nullptr, 8))});
    }
    return lists;
}

bool debugfs_dump(const std::string &image, const std::string &dir)
{
    std::string out;
    int status =
        run_command("debugfs -R " + shell_quote("rdump / " + dir) + " " + shell_quote(image), &out);
    // debugfs can exit with 0 although the command inside it failed, so its output is searched for
    // rdump's own messages too.
    if (status != 0 || out.find("rdump:") != std::string::npos) {
        ADD_FAILURE() << "debugfs rdump failed: " << out;
        return false;
    }
    return true;
}

uint32_t block_size(const std::string &image)
{
    auto sb = read_file(image);
    // The superblock starts at byte 1024 and is 1024 bytes long, so a shorter image has none.
    if (sb.size() < 2048)
        return 0;
    // Byte 24 of the superblock holds the base-2 logarithm of the block size relative to 1 KiB: 0
    // gives 1024, 2 gives 4096.
    return 1024u << (sb[1024 + 24] | sb[1024 + 25] << 8);
}

uint64_t inode_offset(const std::string &image, const std::string &path)
{
    std::string out = debugfs(image, "imap " + debugfs_path(path));
    unsigned long long block = 0;
    unsigned offset = 0;
    size_t at = out.find("located at block ");
    if (at == std::string::npos ||
        sscanf(out.c_str() + at, "located at block %llu, offset 0x%x", &block, &offset) != 2) {
        ADD_FAILURE() << "debugfs imap " << path << ": " << out;
        return 0;
    }
    // With 4 KiB blocks, "block 35, offset 0x100" gives 35 * 4096 + 256 = 143616. A result of 0
    // means failure, which has then been reported already.
    return block * block_size(image) + offset;
}

std::vector<extent_line> extent_lines(const std::string &image, const std::string &path)
{
    std::vector<extent_line> lines;
    std::istringstream in(debugfs(image, "ex " + debugfs_path(path)));
    std::string line;
    while (std::getline(in, line)) {
        extent_line e;
        int entry, entries;
        unsigned long long first, last, physical;
        // The heading and other text do not yield all seven numbers and are skipped. Index and
        // leaf lines agree up to the first physical block, so one format serves both.
        if (sscanf(line.c_str(), " %d/ %d %d/ %d %llu - %llu %llu", &e.level, &e.depth, &entry,
                   &entries, &first, &last, &physical) != 7)
            continue;
        e.first = first;
        e.last = last;
        e.physical = physical;
        e.unwritten = line.find("Uninit") != std::string::npos;
        lines.push_back(e);
    }
    return lines;
}

std::vector<uint64_t> data_blocks(const std::string &image, const std::string &path)
{
    std::vector<uint64_t> blocks;
    std::istringstream in(debugfs(image, "blocks " + debugfs_path(path)));
    unsigned long long b;
    while (in >> b)
        blocks.push_back(b);
    return blocks;
}

int filefrag_extents(const std::string &path)
{
    std::string out;
    if (run_command("filefrag " + shell_quote(path), &out) != 0)
        return -1;
    // The last ": " is the one before the count, even when the path itself contains that sequence.
    size_t colon = out.rfind(": ");
    return colon == std::string::npos ? -1 : atoi(out.c_str() + colon + 2);
}

bool patch_image(const std::string &image, uint64_t offset, const std::vector<unsigned char> &bytes)
{
    // Opened without O_CREAT or O_TRUNC, so a missing image is an error and the bytes around the
    // patch stay as they are.
    scoped_fd fd(::open(image.c_str(), O_WRONLY));
    return fd.get() >= 0 &&
           pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
               static_cast<ssize_t>(bytes.size());
}

std::vector<unsigned char> le32_bytes(uint32_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

std::vector<unsigned char> le16_bytes(uint16_t v)
{
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
}

namespace {

// Checks every file and link under root (a debugfs dump or a mount) through
// the reader; returns the directories, "/" first.
std::vector<std::string> expect_same_files(ext_volume &vol, const std::string &root)
{
    std::vector<std::string> dirs{"/"};
    int files = 0;
    // The iterator does not descend through links to directories, so the walk ends even where
    // links form a loop.
    for (const auto &it : stdfs::recursive_directory_iterator(root)) {
        std::string path = "/" + it.path().lexically_relative(root).string();
        SCOPED_TRACE(path);
        // symlink_status looks at the link itself. status() would follow it, and dangling links
        // could not be compared.
        auto status = it.symlink_status();
        fs_file f;
        std::vector<unsigned char> got;
        if (stdfs::is_symlink(status)) {
            EXPECT_EQ(vol.open_link(path, &f), FS_OK);
            EXPECT_EQ(f.type, FS_TYPE_SYMLINK);
            EXPECT_EQ(vol.read(f, &got), FS_OK);
            std::string target = stdfs::read_symlink(it.path()).string();
            EXPECT_EQ(std::string(got.begin(), got.end()), target);
        } else if (stdfs::is_regular_file(status)) {
            EXPECT_EQ(vol.open(path, &f), FS_OK);
            EXPECT_EQ(f.type, FS_TYPE_FILE);
            EXPECT_EQ(vol.read(f, &got), FS_OK);
            EXPECT_TRUE(got == read_file(it.path().string())) << "content differs";
            ++files;
        } else if (stdfs::is_directory(status)) {
            dirs.push_back(path);
        }
    }
    // Without this, an empty dump or an empty mount point would pass with nothing compared.
    EXPECT_GT(files, 0);
    return dirs;
}

std::vector<dir_entry> reader_list(ext_volume &vol, const std::string &dir)
{
    fs_file f;
    std::vector<dir_entry> got;
    EXPECT_EQ(vol.open(dir, &f), FS_OK);
    EXPECT_EQ(f.type, FS_TYPE_DIR);
    EXPECT_EQ(vol.list(f, &got), FS_OK);
    return got;
}

} // namespace

void expect_same_as_debugfs(ext_volume &vol, const std::string &image)
{
    scratch_dir out;
    ASSERT_TRUE(debugfs_dump(image, out.path()));
    auto dirs = expect_same_files(vol, out.path());
    auto lists = debugfs_lists(image, dirs);
    for (const auto &d : dirs) {
        SCOPED_TRACE("listing " + d);
        ASSERT_TRUE(lists.count(d)) << "debugfs gave no listing";
        // The vectors are compared in order, so the reader must give the entries in the order of
        // debugfs and leave out "." and "..".
        EXPECT_EQ(reader_list(vol, d), lists[d]);
    }
}

void expect_same_as_mounted(ext_volume &vol, const std::string &mount_point)
{
    auto dirs = expect_same_files(vol, mount_point);
    for (const auto &d : dirs) {
        SCOPED_TRACE("listing " + d);
        std::vector<dir_entry> want;
        // directory_iterator leaves out "." and ".." itself, so nothing needs filtering before the
        // comparison.
        for (const auto &it : stdfs::directory_iterator(mount_point + d)) {
            auto status = it.symlink_status();
            int type = stdfs::is_symlink(status)        ? FS_TYPE_SYMLINK
                       : stdfs::is_regular_file(status) ? FS_TYPE_FILE
                       : stdfs::is_directory(status)    ? FS_TYPE_DIR
                                                        : FS_TYPE_OTHER;
            want.push_back({it.path().filename().string(), type});
        }
        auto got = reader_list(vol, d);
        auto by_name = [](const dir_entry &a, const dir_entry &b) { return a.name < b.name; };
        std::sort(want.begin(), want.end(), by_name);
        std::sort(got.begin(), got.end(), by_name);
        EXPECT_EQ(got, want);
    }
}
