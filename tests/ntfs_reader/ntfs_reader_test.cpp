// The loader's NTFS reader against volumes made by mkntfs and written
// through ntfs-3g: what the reader lists and reads must be what ntfs-3g,
// mounted read-only, lists and reads (ntfscat where an image was edited).
// Damaged images must give errors, never a crash (the sanitizer build runs
// the same cases).
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/images.h"
#include "tests/support/image_disk.h"
#include "tests/support/reader_fixtures.h"
#include "tests/support/scratch.h"

namespace {

namespace fsys = std::filesystem;

// Compares what the reader finds in an NTFS image with what ntfs-3g shows for the same volume. A
// volume is formatted, filled while mounted and unmounted before the reader opens its image, so
// that everything written has reached the file. snapshot and read_tree turn the two views into the
// same tree type, and expect_same_tree compares them. The layout tests share one built volume a
// layout, so they must leave its image as it is. The damage tests take a small volume's bytes into
// memory, change them there, and mount the result from a scratch file or from memory.
constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

using namespace reader_fixtures;

// For commands that have to succeed: a nonzero status becomes a test failure that carries the
// command's output, even if the caller passed no out. A command that is expected to fail goes
// through run_command instead.
bool run(const std::string &cmd, std::string *out = nullptr)
{
    std::string output;
    int status = run_command(cmd, &output);
    if (out)
        *out = output;
    if (status != 0)
        ADD_FAILURE() << cmd << " failed (" << status << "): " << output;
    return status == 0;
}

// An NTFS volume on a loop device of its own, made by mkntfs and written
// through ntfs-3g; the reader reads its image file.
class ntfs_volume {
public:
    // Creates the image, attaches it and formats it, in that order, and leaves the volume
    // unmounted. Setup and format failures are reported here with the tool's output, so a caller
    // only has to stop on false.
    bool make(uint64_t size, const std::string &mkntfs_options)
    {
        if (!require_tools({"mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat"}))
            return false;
        if (!fs_.create_image(size) || !fs_.attach()) {
            ADD_FAILURE() << "cannot set up the image: " << fs_.last_output();
            return false;
        }
        if (!fs_.format("mkntfs -F -Q -q " + mkntfs_options)) {
            ADD_FAILURE() << "mkntfs " << mkntfs_options << " failed: " << fs_.last_output();
            return false;
        }
        return true;
    }
    bool mount(const std::string &options = "")
    {
        if (fs_.mount("ntfs-3g", options))
            return true;
        ADD_FAILURE() << "ntfs-3g failed: " << fs_.last_output();
        return false;
    }
    bool unmount()
    {
        if (fs_.unmount())
            return true;
        ADD_FAILURE() << "umount failed: " << fs_.last_output();
        return false;
    }
    const std::string &root() const { return fs_.mount_point(); }
    const std::string &image() const { return fs_.image(); }
    // Gives a path in the volume's work directory; it creates nothing.
    std::string scratch(const std::string &name) const { return fs_.work_dir() + "/" + name; }
    // What ntfsinfo says about a path (the volume unmounted).
    std::string info(const std::string &path) const
    {
        std::string out;
        // Standard error is folded into the result, so a failed check that prints the text shows
        // ntfsinfo's complaints as well.
        run("ntfsinfo -v -F " + shell_quote(path) + " " + shell_quote(fs_.image()) + " 2>&1", &out);
        return out;
    }
    // The volume must be mounted, since the path is taken below the mount point. ntfs-3g gives the
    // MFT record number as the inode number, and make_damage_site searches the image for that
    // number.
    uint64_t inode(const std::string &path) const
    {
        struct stat st {};
        EXPECT_EQ(lstat((root() + path).c_str(), &st), 0) << path;
        return st.st_ino;
    }

private:
    scratch_fs fs_;
};

// Runs of a file's data, as ntfsinfo counts them (holes included).
uint32_t runs_of(const std::string &info)
{
    uint32_t total = 0;
    // Each attribute that ntfsinfo lists has such a line, and the counts are added: "Total runs:
    // 3" and "Total runs: 5" give 8. 12 is the length of the searched text. Without a match the
    // result is 0, which the callers check for.
    for (size_t at = info.find("Total runs: "); at != std::string::npos;
         at = info.find("Total runs: ", at + 1))
        total += std::stoul(info.substr(at + 12));
    return total;
}

// The kit's boot code over an image, where its installer puts it on NTFS:
// bytes 0-2 (jump) and 84-509; the OEM name and parameter block stay.
void put_kit_boot_code(bytes &img)
{
    // 84 + 426 = 510, so the signature in bytes 510 and 511 stays as mkntfs wrote it. The image
    // has to hold at least that first sector.
    std::memcpy(img.data(), boot_sector_template, 3);
    std::memcpy(img.data() + 84, boot_sector_template + 84, 426);
}

// ---- what ntfs-3g and the reader see ----

struct listed {
    std::string name;
    int type;
    // Sorting goes by name alone, while equality also compares the type, so an entry listed with
    // the wrong type stays in its place and shows up as a difference.
    bool operator<(const listed &o) const { return name < o.name; }
    bool operator==(const listed &o) const { return name == o.name && type == o.type; }
};

// gtest finds this by argument lookup and uses it in failure messages; without it a listed would
// be printed as raw bytes.
void PrintTo(const listed &l, std::ostream *os) { *os << l.name << ":" << l.type; }

// Directory keys end in a slash, so a key followed by an entry's name is the path of that entry.
// Both sides must build their keys this way for the comparison to work.
struct tree {
    std::map<std::string, std::vector<listed>> dirs; // "/", "/a/" -> entries, sorted
    std::map<std::string, bytes> files;              // "/a/f" -> contents
};

// The tree below root as the mounted file system shows it; symbolic links
// are the reader's FS_TYPE_OTHER.
tree snapshot(const std::string &root)
{
    tree t;
    // Directories still to visit. The order of the visits does not matter, because the results go
    // into sorted maps.
    std::vector<std::string> todo = {"/"};
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        // This creates the key even for an empty directory, so one that the reader misses is
        // noticed. The reference stays valid while the loop adds files, which go into the other
        // map.
        std::vector<listed> &entries = t.dirs[rel];
        for (const auto &de : fsys::directory_iterator(root + rel)) {
            std::string name = de.path().filename().string();
            // Does not follow links: with status() a link to a file would count as a regular file
            // and differ from what the reader says.
            fsys::file_status st = de.symlink_status();
            int type = fsys::is_directory(st)      ? FS_TYPE_DIR
                       : fsys::is_regular_file(st) ? FS_TYPE_FILE
                                                   : FS_TYPE_OTHER;
            entries.push_back({name, type});
            if (type == FS_TYPE_DIR)
                todo.push_back(rel + name + "/");
            else if (type == FS_TYPE_FILE)
                t.files[rel + name] = read_file(root + rel + name);
        }
        // directory_iterator promises no order.
        std::sort(entries.begin(), entries.end());
    }
    return t;
}

// Collects a directory through the reader's C callback. The vector travels through ctx, because a
// lambda that captures something could not be passed as a plain function pointer. On an error the
// entries gathered so far are returned and status tells of it.
std::vector<listed> list(fs_volume *v, const fs_file &dir, int *status)
{
    std::vector<listed> out;
    *status = v->ops->readdir(
        v, &dir,
        [](void *ctx, const char *name, uint32_t len, int type) {
            // The name is taken with its length and not as a terminated string. Returning 0 asks
            // for the next entry; another value would end the listing.
            static_cast<std::vector<listed> *>(ctx)->push_back({std::string(name, len), type});
            return 0;
        },
        &out);
    return out;
}

// Bytes of multi-byte UTF-8 characters are 0x80 and above, so they pass unchanged and the string
// stays valid.
std::string upper_ascii(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Tests the top bit and not c < 0x80, which would hold for every char where char is signed.
bool ascii(const std::string &s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// The tree as the reader lists and reads it. Entries come in index order:
// names ignoring case, which the check below sees for ASCII names. The
// types readdir gives are the ones lookup gives, ntfs-3g's symbolic links
// (system files the index does not mark) included.
tree read_tree(fs_volume *v)
{
    tree t;
    fs_file root;
    EXPECT_EQ(v->ops->root(v, &root), FS_OK);
    // Each directory is kept with the fs_file that lookup gave for it, so the walk goes through
    // readdir and lookup alone and does not depend on fs_open's handling of paths.
    std::vector<std::pair<std::string, fs_file>> todo = {{"/", root}};
    while (!todo.empty()) {
        // A copy, not a reference: pop_back destroys the element.
        auto [rel, dir] = todo.back();
        todo.pop_back();
        int status;
        std::vector<listed> entries = list(v, dir, &status);
        EXPECT_EQ(status, 0) << rel;
        std::string last;
        for (const listed &e : entries) {
            if (!ascii(e.name))
                continue;
            // Less or equal, because names such as Case and case are the same once case is
            // ignored. last keeps the latest ASCII name, so the check also spans skipped names.
            EXPECT_LE(upper_ascii(last), upper_ascii(e.name)) << rel << ": out of index order";
            last = e.name;
        }
        for (listed &e : entries) {
            fs_file f;
            int r =
                v->ops->lookup(v, &dir, e.name.data(), static_cast<uint32_t>(e.name.size()), &f);
            EXPECT_EQ(r, FS_OK) << rel << e.name;
            // Leaves the entry in the list with the type readdir gave it; f holds nothing usable
            // after a failed lookup.
            if (r != FS_OK)
                continue;
            EXPECT_EQ(e.type, f.type) << rel << e.name << ": listed and looked up differently";
            // A difference has just been reported, so the tree goes on with the type from lookup
            // and does not fail again in the comparison.
            e.type = f.type;
            if (f.type == FS_TYPE_DIR) {
                todo.push_back({rel + e.name + "/", f});
            } else if (f.type == FS_TYPE_FILE) {
                // The buffer has exactly the file's size, and the return value must be equal to
                // it, so a read that ends early is a failure and not a tail of zeros.
                bytes data(static_cast<size_t>(f.size));
                int32_t got = fs_read_all(v, &f, data.data(), static_cast<uint32_t>(data.size()));
                EXPECT_EQ(got, static_cast<int32_t>(f.size)) << rel << e.name;
                t.files[rel + e.name] = data;
            }
        }
        // The index orders names without regard to case and snapshot orders them by bytes, so both
        // lists are brought into byte order before they are compared.
        std::sort(entries.begin(), entries.end());
        t.dirs[rel] = entries;
    }
    return t;
}

void expect_same_tree(const tree &got, const tree &want)
{
    // The loop below goes over want only, so the sizes are what reveals a directory the reader
    // made up; the same holds for the files further down.
    EXPECT_EQ(got.dirs.size(), want.dirs.size());
    for (const auto &[dir, entries] : want.dirs) {
        auto it = got.dirs.find(dir);
        if (it == got.dirs.end()) {
            ADD_FAILURE() << dir << " not found by the reader";
            continue;
        }
        EXPECT_EQ(it->second, entries) << dir;
    }
    EXPECT_EQ(got.files.size(), want.files.size());
    for (const auto &[path, data] : want.files) {
        auto it = got.files.find(path);
        if (it == got.files.end())
            continue; // reported with its directory
        // Names that differ in case only: a lookup finds either file.
        bool either = false;
        // For /posix/Case the reader may give "lower\n", the contents of /posix/case. That passes
        // only if the other name differs in nothing but ASCII case and the data are the whole
        // contents of that file.
        for (const auto &[other, other_data] : want.files)
            either = either || (other != path && upper_ascii(other) == upper_ascii(path) &&
                                it->second == other_data);
        EXPECT_TRUE(it->second == data || either)
            << path << ": the reader gives " << it->second.size() << " bytes, ntfs-3g "
            << data.size();
    }
}

// ---- volumes of every layout, filled with the same tree ----

struct layout {
    // The label is both the key of the volume cache and part of the test's name, so each layout
    // needs one of its own.
    const char *label;
    const char *mkntfs;
    uint32_t sector_size, cluster_size, record_size;
    bool kit_boot;
};

void PrintTo(const layout &l, std::ostream *os) { *os << l.label; }

// Clusters of 512 bytes are smaller than a 1024-byte record, which then spans two of them, while
// one 64 KiB cluster holds 64 records. The order matters to readdir_stops_when_told, which takes
// the second layout by its index.
const layout layouts[] = {
    {"clusters_512", "-c 512", 512, 512, 1024, false},
    {"clusters_4k", "-c 4096", 512, 4096, 1024, true},
    {"sectors_4k", "-s 4096 -c 4096", 4096, 4096, 4096, false},
    {"clusters_64k", "-c 65536", 512, 65536, 1024, false},
    // More than 128 sectors a cluster: the parameter block gives 2^-n.
    {"clusters_128k", "-c 131072", 512, 131072, 1024, true},
};

// Enough names to push the index out of the directory's record, which the layout test checks. The
// lookup cases use 699 as the last entry and 700 as one that is not there, so they change with
// this number.
const int many_entries = 700;
const int hard_links = 40;

std::string many_name(int i)
{
    return "entry number " + std::to_string(i) + " with a long name.txt";
}

// A name has at least 63 characters, or 126 bytes in UTF-16. Forty of them take 5040 bytes, more
// than even a 4096-byte record holds, which forces an attribute list.
std::string link_name(int i)
{
    return "another name of the same file, long enough to fill its record " + std::to_string(i);
}

// 251 + 4 = 255 UTF-16 units, the longest name NTFS allows. One more character, as a lookup case
// adds, can match nothing.
const std::string longest_name = std::string(251, 'n') + ".txt";
// The same 255 units, but each of the 251 characters takes three bytes in UTF-8, so a reader that
// allowed 255 bytes for a name would fail here.
std::string longest_cjk_name()
{
    std::string s;
    for (int i = 0; i < 251; ++i)
        s += "日";
    return s + ".txt";
}

// 4321 is 8 * 512 + 225, so the file ends within a sector and the last read cannot be made of
// whole sectors only.
const bytes kernel = pattern(8 * MiB + 4321, 1);

// Must run on a mounted, writable volume. It returns nothing, as the ASSERT macros in it require,
// so built asks gtest afterwards whether one of them failed.
void write_tree(const std::string &root)
{
    put(root, "boot/loader/entries/a.conf", text("title A\nlinux /boot/vmlinuz\n"));
    put(root, "boot/loader/entries/b.conf", text("title B\n"));
    put(root, "boot/vmlinuz", kernel);
    put(root, "Mixed Case Long Name.txt", text("mixed\n"));
    put(root, "ünïcödé-файл.txt", text("unicode\n"));
    put(root, "日本語のファイル名.txt", text("cjk\n"));
    put(root, "emoji \xF0\x9F\x98\x80 outside the basic plane.txt", text("surrogates\n"));
    put(root, longest_name, text("255 units\n"));
    put(root, longest_cjk_name(), text("255 units, 757 bytes of UTF-8\n"));
    put(root, "README", text("no extension\n"));
    put(root, "empty.dat", {});
    // Sizes at and around the edges of sectors, records and clusters. One byte fits inside the
    // file's record, while 65537 bytes need a second cluster of 64 KiB.
    for (uint32_t size :
         {1u, 511u, 512u, 513u, 700u, 1023u, 1024u, 4095u, 4096u, 4097u, 65537u, 131073u})
        put(root, "edges/s" + std::to_string(size), pattern(size, size));
    put(root, "a/b/c/d/e/f/g/deep.txt", text("deep\n"));
    for (int i = 0; i < many_entries; ++i)
        put(root, "many/" + many_name(i), text(std::to_string(i)));
    // POSIX names that differ in case only.
    put(root, "posix/Case", text("upper\n"));
    put(root, "posix/case", text("lower\n"));
    // Names enough to move the file's attributes into an attribute list.
    put(root, "links/target", pattern(3000, 3));
    // Together with target itself the directory then lists 41 names of one file.
    for (int i = 0; i < hard_links; ++i)
        fsys::create_hard_link(root + "/links/target", root + "/links/" + link_name(i));
    fsys::create_symlink("boot/loader/entries/a.conf", root + "/link");
    // Holes: a sparse file written in three places; the tail beyond the
    // last write is past its initialized size.
    std::string sparse = root + "/sparse.bin";
    ASSERT_TRUE(run("truncate -s 20M " + shell_quote(sparse)));
    // The first place starts within a sector. The other two leave a hole even with 128 KiB
    // clusters: the write at 12 MiB stays in the first cluster there, the one 300 KiB further
    // falls in the third, and the second is never written.
    for (uint64_t at : {4 * MiB + 123, 12 * MiB, 12 * MiB + 300 * KiB}) {
        bytes chunk = pattern(10000, static_cast<uint32_t>(at));
        // "r+b" writes into the file as it is; "wb" would cut it to nothing and the size and the
        // holes would be gone.
        FILE *f = fopen(sparse.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fseek(f, static_cast<long>(at), SEEK_SET);
        fwrite(chunk.data(), 1, chunk.size(), f);
        fclose(f);
    }
}

// One filled volume a layout, made once and shared by the tests of the
// layout.
struct built_volume {
    ntfs_volume vol;
    tree want;
    std::string many_info, links_info, sparse_info, kernel_info;
    // Set at the very end of built. Every early return leaves it false, and the tests assert it
    // before they use the rest.
    bool ok = false;
};

built_volume &built(const layout &l)
{
    // The volumes live until the program ends, so every test of a layout finds the one made by the
    // first.
    static std::map<std::string, std::unique_ptr<built_volume>> cache;
    auto &slot = cache[l.label];
    if (slot)
        return *slot;
    // The slot is filled before anything can fail, so a volume that could not be made is not tried
    // again by the next test, which stops at ok.
    slot = std::make_unique<built_volume>();
    built_volume &b = *slot;
    if (!b.vol.make(96 * MiB, l.mkntfs) || !b.vol.mount())
        return b;
    write_tree(b.vol.root());
    // A failed ASSERT in write_tree returns from write_tree only, so it has to be asked for here.
    // The volume is mounted again read-only, so the snapshot comes from what was written to the
    // image and taking it changes nothing.
    if (::testing::Test::HasFatalFailure() || !b.vol.unmount() || !b.vol.mount("ro"))
        return b;
    b.want = snapshot(b.vol.root());
    if (!b.vol.unmount())
        return b;
    // ntfsinfo reads the image itself, so this follows the last unmount.
    b.many_info = b.vol.info("/many");
    b.links_info = b.vol.info("/links/target");
    b.sparse_info = b.vol.info("/sparse.bin");
    b.kernel_info = b.vol.info("/boot/vmlinuz");
    // Done last, when neither ntfs-3g nor ntfsinfo needs the image any more: from here on only the
    // reader has to accept this boot code.
    if (l.kit_boot) {
        bytes raw = read_file(b.vol.image());
        put_kit_boot_code(raw);
        if (!write_file(b.vol.image(), raw.data(), raw.size()))
            return b;
    }
    b.ok = true;
    return b;
}

class ntfs_layouts : public ::testing::TestWithParam<layout> {};

TEST_P(ntfs_layouts, reads_and_lists_what_ntfs3g_does)
{
    const layout &l = GetParam();
    built_volume &b = built(l);
    ASSERT_TRUE(b.ok);
    bytes boot = read_file(b.vol.image());
    boot.resize(512);
    // A byte above 0x80 is a negative power: 0xF8 is 248, 256 - 248 = 8, and 1 << 8 is 256
    // sectors, or 128 KiB. Up to 0x80 the byte is the count itself, so 128 sectors of 512 bytes
    // are still written plainly as 64 KiB.
    uint32_t spc = boot[13] > 0x80 ? 1u << (256 - boot[13]) : boot[13];
    ASSERT_EQ(le16(boot, 11), l.sector_size) << "mkntfs made another sector size";
    ASSERT_EQ(spc * le16(boot, 11), l.cluster_size) << "mkntfs made another cluster size";
    if (l.kit_boot) {
        ASSERT_EQ(std::memcmp(boot.data(), boot_sector_template, 3), 0);
    }
    // The volume has what the cases are about.
    EXPECT_NE(b.many_info.find("$INDEX_ALLOCATION"), std::string::npos) << b.many_info;
    EXPECT_NE(b.links_info.find("$ATTRIBUTE_LIST"), std::string::npos) << b.links_info;
    EXPECT_NE(b.sparse_info.find("<HOLE>"), std::string::npos) << b.sparse_info;

    mounted m(b.vol.image(), ntfs_mount);
    ASSERT_EQ(m.status, FS_OK);
    EXPECT_STREQ(m.vol.kind, "ntfs");
    // Taken right after the mount and compared again when the whole tree has been read: the reader
    // may take memory while it mounts, within 160 KiB, but not for any file or directory
    // afterwards.
    uint64_t at_mount = m.disk.allocated();
    EXPECT_LE(at_mount, 160 * KiB);

    tree got = read_tree(&m.vol);
    expect_same_tree(got, b.want);
    // If the key were missing, [] would add an empty list and the size would be 0, which fails
    // here as it should.
    EXPECT_EQ(got.dirs["/many/"].size(), static_cast<size_t>(many_entries));
    EXPECT_EQ(got.dirs["/links/"].size(), static_cast<size_t>(hard_links + 1));
    EXPECT_EQ(m.disk.allocated(), at_mount) << "the reader allocated after mount";

    // The generic probe finds the same volume.
    image_disk again(b.vol.image());
    // A new disk object, so nothing the first mount left behind can help fs_mount to recognise the
    // volume.
    fs_volume v{};
    ASSERT_EQ(fs_mount(&v, again.disk()), FS_OK);
    EXPECT_STREQ(v.kind, "ntfs");
}

TEST_P(ntfs_layouts, finds_paths_ignoring_case)
{
    built_volume &b = built(GetParam());
    ASSERT_TRUE(b.ok);
    mounted m(b.vol.image(), ntfs_mount);
    ASSERT_EQ(m.status, FS_OK);

    struct lookup_case {
        std::string path;
        // The exact status matters: a path that goes on below a file gives FS_E_NOTDIR, while a
        // missing name at any depth gives FS_E_NOENT.
        int status;
        std::string same_as; // the path it must name, "" for none
    };
    // In /many, "a" sorts before the first name and "zzz" after the last, so the searches end at
    // both edges of the index. ".." at the root stays at the root. A name that is not valid UTF-8
    // is simply not found.
    const lookup_case cases[] = {
        {"/BOOT/Loader/ENTRIES/A.CONF", FS_OK, "/boot/loader/entries/a.conf"},
        {"/boot/loader/entries/missing.conf", FS_E_NOENT, ""},
        {"/nowhere/a.conf", FS_E_NOENT, ""},
        {"/boot/loader/entries/a.conf/x", FS_E_NOTDIR, ""},
        {"/mixed case long name.TXT", FS_OK, "/Mixed Case Long Name.txt"},
        {"/mixed case long name", FS_E_NOENT, ""},
        // Through the volume's upper-case table, beyond ASCII too.
        {"/ÜNÏCÖDÉ-ФАЙЛ.TXT", FS_OK, "/ünïcödé-файл.txt"},
        {"/EMOJI \xF0\x9F\x98\x80 OUTSIDE THE BASIC PLANE.TXT", FS_OK,
         "/emoji \xF0\x9F\x98\x80 outside the basic plane.txt"},
        {"/" + upper_ascii(longest_name), FS_OK, "/" + longest_name},
        {"/" + longest_name + "x", FS_E_NOENT, ""},
        {"/" + longest_cjk_name(), FS_OK, "/" + longest_cjk_name()},
        {"/bad\xFFutf8", FS_E_NOENT, ""},
        {"/a/b/../b/c/./d/e/f/g/DEEP.TXT", FS_OK, "/a/b/c/d/e/f/g/deep.txt"},
        {"/many/ENTRY NUMBER 0 WITH A LONG NAME.TXT", FS_OK, "/many/" + many_name(0)},
        {"/many/Entry Number 377 With A Long Name.txt", FS_OK, "/many/" + many_name(377)},
        {"/many/entry number 699 with a long name.txt", FS_OK, "/many/" + many_name(699)},
        {"/many/entry number 700 with a long name.txt", FS_E_NOENT, ""},
        {"/many/a", FS_E_NOENT, ""},
        {"/many/zzz", FS_E_NOENT, ""},
        {"/LINKS/" + upper_ascii(link_name(17)), FS_OK, "/links/target"},
        {"/empty.dat", FS_OK, "/empty.dat"},
        {"/a/..", FS_OK, "/"},
        {"/..", FS_OK, "/"},
        {"/a/b/c/..", FS_OK, "/a/b"},
        {"/boot/loader/", FS_OK, "/boot/loader"},
    };
    for (const lookup_case &lc : cases) {
        SCOPED_TRACE(lc.path);
        fs_file f, same;
        EXPECT_EQ(fs_open(&m.vol, lc.path.c_str(), &f), lc.status);
        if (lc.status == FS_OK && !lc.same_as.empty()) {
            ASSERT_EQ(fs_open(&m.vol, lc.same_as.c_str(), &same), FS_OK);
            // Equal ids mean the same file, which is how a hard link is seen to lead to
            // /links/target although the names have nothing in common.
            EXPECT_EQ(f.id, same.id);
            EXPECT_EQ(f.type, same.type);
        }
    }

    // Names that differ in case only: either one, whole.
    bytes data;
    ASSERT_EQ(read_path(&m.vol, "/POSIX/CASE", &data), FS_OK);
    EXPECT_TRUE(data == text("upper\n") || data == text("lower\n"));
    // The symbolic link ntfs-3g wrote is not followed.
    fs_file link;
    ASSERT_EQ(fs_open(&m.vol, "/link", &link), FS_OK);
    EXPECT_EQ(link.type, FS_TYPE_OTHER);
    char c;
    // The link can be opened and its type seen, but asking for its contents is refused and does
    // not return some of its internal data.
    EXPECT_EQ(m.vol.ops->read(&m.vol, &link, 0, &c, 1), FS_E_UNSUPPORTED);
}

TEST_P(ntfs_layouts, reads_a_kernel_in_long_runs)
{
    built_volume &b = built(GetParam());
    ASSERT_TRUE(b.ok);
    mounted m(b.vol.image(), ntfs_mount);
    ASSERT_EQ(m.status, FS_OK);
    fs_file f;
    ASSERT_EQ(fs_open(&m.vol, "/boot/vmlinuz", &f), FS_OK);
    ASSERT_EQ(f.size, kernel.size());
    // The limit on reads below is built on this count. A count of 0 would mean that ntfsinfo's
    // text was not understood, so it is ruled out first.
    uint32_t runs = runs_of(b.kernel_info);
    ASSERT_GE(runs, 1u) << b.kernel_info;

    bytes got(kernel.size());
    // The counters are taken after the open, so the reads that found the path are not charged to
    // the file.
    uint64_t calls = m.disk.read_calls(), sectors = m.disk.sectors_read();
    ASSERT_EQ(m.vol.ops->read(&m.vol, &f, 0, got.data(), static_cast<uint32_t>(got.size())),
              static_cast<int32_t>(got.size()));
    EXPECT_TRUE(got == kernel);
    // One read a run, and one more for the partial sector at the end and
    // the records behind the runs.
    EXPECT_LE(m.disk.read_calls() - calls, runs + 3u);
    // The data fill 16392 whole sectors of 512 bytes. The 16 more allow for the partial one at the
    // end and for records, so reading any larger part of the file twice would fail.
    EXPECT_LE(m.disk.sectors_read() - sectors, kernel.size() / 512 + 16);

    // In odd pieces, across cluster and run edges.
    std::fill(got.begin(), got.end(), 0);
    // 300007 is 585 * 512 + 487, so the pieces start at changing places within a sector.
    for (uint64_t at = 0; at < got.size(); at += 300007) {
        uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(300007, got.size() - at));
        ASSERT_EQ(m.vol.ops->read(&m.vol, &f, at, got.data() + at, piece),
                  static_cast<int32_t>(piece));
    }
    EXPECT_TRUE(got == kernel);
    // Reading at the end gives 0 and no error, and a request that crosses the end gives what is
    // left, here 5 of 10 bytes.
    EXPECT_EQ(m.vol.ops->read(&m.vol, &f, kernel.size(), got.data(), 10), 0);
    EXPECT_EQ(m.vol.ops->read(&m.vol, &f, kernel.size() - 5, got.data(), 10), 5);
}

INSTANTIATE_TEST_SUITE_P(ntfs_reader, ntfs_layouts, ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<layout> &info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so a new label has to keep to them.
                             return std::string(info.param.label);
                         });

// ---- a file in a thousand pieces ----

// Small files interleaved, the rest of the volume filled, every other small
// file deleted: a file written then lands in the holes, with more runs
// than its record holds, so its data spreads over extension records named
// in an attribute list. More runs than the reader's window, too.
TEST(ntfs_reader, fragmented_file_with_an_attribute_list)
{
    ntfs_volume vol;
    // With clusters of one sector every cluster may begin a run, and the search further down can
    // step through the image by 512 bytes.
    ASSERT_TRUE(vol.make(48 * MiB, "-c 512"));
    ASSERT_TRUE(vol.mount());
    const int small = 3000;
    for (int i = 0; i < small; ++i)
        put(vol.root(), "frag/f" + std::to_string(i), pattern(4096, i));
    // This goes on until the volume is full, so dd ends with an error. run would turn that into a
    // failure, hence run_command with its status ignored.
    run_command("dd if=/dev/zero of=" + shell_quote(vol.root() + "/fill") + " bs=64k");
    // Every other small file in the order they lie on the disk, found by
    // their contents in the image.
    ASSERT_TRUE(vol.unmount());
    // From the first 32 bytes of a small file to its number. That is short enough to compare at
    // every sector and must be different for all 3000 files.
    std::map<std::string, int> first_bytes;
    for (int i = 0; i < small; ++i) {
        bytes head = pattern(4096, i);
        first_bytes[std::string(head.begin(), head.begin() + 32)] = i;
    }
    bytes raw = read_file(vol.image());
    std::vector<int> in_order;
    for (size_t at = 0; at + 32 <= raw.size(); at += 512) {
        auto it = first_bytes.find(std::string(raw.begin() + at, raw.begin() + at + 32));
        if (it != first_bytes.end())
            in_order.push_back(it->second);
    }
    // A file not found, or contents found a second time, would change the count, and the files
    // deleted next might then not be neighbours of files that stay.
    ASSERT_EQ(in_order.size(), static_cast<size_t>(small));
    ASSERT_TRUE(vol.mount());
    // 1500 files go and leave holes of 4 KiB, about 6 MB in all, each kept apart from the next by
    // a file that stays.
    for (size_t i = 0; i < in_order.size(); i += 2)
        fsys::remove(vol.root() + "/frag/f" + std::to_string(in_order[i]));
    // Most of what the holes hold (4 KiB holes: ntfs-3g writes in pages).
    struct statvfs sv {};
    ASSERT_EQ(statvfs(vol.root().c_str(), &sv), 0);
    uint64_t free_bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    ASSERT_GT(free_bytes, 1 * MiB);
    // With 6144000 bytes free this would be 4096077 bytes, or at least 1001 holes of 4 KiB, well
    // over the 512 runs demanded below. The 77 makes the file end within a sector.
    const bytes big = pattern(free_bytes * 2 / 3 + 77, 77);
    put(vol.root(), "frag/big", big);
    // Its work is done once big has been placed. Left in, its zeros would be part of the snapshot
    // and be read twice for nothing.
    fsys::remove(vol.root() + "/fill");
    ASSERT_TRUE(vol.unmount());
    ASSERT_TRUE(vol.mount("ro"));
    tree want = snapshot(vol.root());
    ASSERT_TRUE(vol.unmount());
    // Checks ntfs-3g's own copy first: if the volume had run out of space while big was written,
    // the test stops here and does not blame the reader.
    ASSERT_TRUE(want.files["/frag/big"] == big);
    std::string info = vol.info("/frag/big");
    ASSERT_NE(info.find("$ATTRIBUTE_LIST"), std::string::npos) << info;
    uint32_t runs = runs_of(info);
    ASSERT_GT(runs, 512u) << info; // two windows and more

    mounted m(vol.image(), ntfs_mount);
    ASSERT_EQ(m.status, FS_OK);
    expect_same_tree(read_tree(&m.vol), want);

    fs_file f;
    ASSERT_EQ(fs_open(&m.vol, "/frag/big", &f), FS_OK);
    bytes got(big.size());
    uint64_t calls = m.disk.read_calls();
    ASSERT_EQ(m.vol.ops->read(&m.vol, &f, 0, got.data(), static_cast<uint32_t>(got.size())),
              static_cast<int32_t>(got.size()));
    EXPECT_TRUE(got == big);
    // A read a run, and the records each window of runs is decoded from.
    EXPECT_LE(m.disk.read_calls() - calls, runs + runs / 8 + 16);
    // Backwards, so that every piece needs another window.
    std::fill(got.begin(), got.end(), 0);
    for (uint64_t end = got.size(); end > 0;) {
        // From 250000 the pieces would start at 150000, 50000 and 0, the last one being shorter.
        // The test for end > 100000 keeps the unsigned subtraction from wrapping.
        uint64_t at = end > 100000 ? end - 100000 : 0;
        ASSERT_EQ(m.vol.ops->read(&m.vol, &f, at, got.data() + at, static_cast<uint32_t>(end - at)),
                  static_cast<int32_t>(end - at));
        end = at;
    }
    EXPECT_TRUE(got == big);
}

// ---- compressed files and reparse points ----

TEST(ntfs_reader, compressed_files_and_reparse_points_are_refused)
{
    ntfs_volume vol;
    // NTFS compresses only on volumes with clusters of up to 4 KiB.
    ASSERT_TRUE(vol.make(32 * MiB, "-c 4096"));
    ASSERT_TRUE(vol.mount("compression"));
    fsys::create_directories(vol.root() + "/comp");
    // The attribute name ends in _be: the value is a big-endian number, so 0x800 is the bytes 0,
    // 0, 8, 0.
    const unsigned char compressed_dir[4] = {0, 0, 0x08, 0}; // FILE_ATTRIBUTE_COMPRESSED
    // Set on the directory before the file exists, because a new file takes the compression flag
    // from the directory it is made in.
    ASSERT_EQ(setxattr((vol.root() + "/comp").c_str(), "system.ntfs_attrib_be", compressed_dir,
                       sizeof compressed_dir, 0),
              0)
        << strerror(errno);
    std::string line = "a line that compresses well, over and over again\n", many;
    while (many.size() < 200 * KiB)
        many += line;
    // The same text is written compressed and plain, so the compression alone can explain why one
    // is refused and the other is read.
    put(vol.root(), "comp/c.txt", text(many));
    put(vol.root(), "plain.txt", text(many));
    // A symbolic link as Windows writes it: a reparse point.
    put(vol.root(), "reparse", {});
    std::u16string target = u"plain.txt";
    // "plain.txt" is 9 units, or 18 bytes. The data length is then 12 + 2 * 18 = 48: twelve bytes
    // of offsets, lengths and flags, followed by the name twice. With the 8 bytes of tag and
    // length the buffer has 56.
    uint32_t name_bytes = static_cast<uint32_t>(target.size() * 2);
    bytes reparse;
    auto put16 = [&](uint32_t v) {
        reparse.push_back(static_cast<unsigned char>(v));
        reparse.push_back(static_cast<unsigned char>(v >> 8));
    };
    // IO_REPARSE_TAG_SYMLINK, the data's length; substitute and print
    // names, relative; the names.
    for (uint32_t v : {0x000Cu, 0xA000u, 12 + 2 * name_bytes, 0u, 0u, name_bytes, name_bytes,
                       name_bytes, 1u, 0u})
        put16(v);
    // First the substitute name at offset 0, then the print name right behind it at offset 18,
    // both without a terminator.
    for (int copy = 0; copy < 2; ++copy)
        for (char16_t c : target)
            put16(c);
    ASSERT_EQ(setxattr((vol.root() + "/reparse").c_str(), "system.ntfs_reparse_data",
                       reparse.data(), reparse.size(), 0),
              0)
        << strerror(errno);
    ASSERT_TRUE(vol.unmount());
    std::string info = vol.info("/comp/c.txt");
    // Makes sure that the file really is stored compressed and that the other has its reparse
    // point; otherwise the refusals below would prove nothing.
    ASSERT_NE(info.find("Attribute flags:\t 0x0001"), std::string::npos) << info;
    ASSERT_NE(vol.info("/reparse").find("$REPARSE_POINT"), std::string::npos);

    mounted m(vol.image(), ntfs_mount);
    ASSERT_EQ(m.status, FS_OK);
    fs_file f;
    bytes got(many.size());
    ASSERT_EQ(fs_open(&m.vol, "/comp/c.txt", &f), FS_OK);
    EXPECT_EQ(f.type, FS_TYPE_FILE);
    // Type and size are still told for a compressed file; it is only the reading that fails.
    EXPECT_EQ(f.size, many.size());
    EXPECT_EQ(fs_read_all(&m.vol, &f, got.data(), static_cast<uint32_t>(got.size())),
              FS_E_UNSUPPORTED);
    int status;
    std::vector<listed> entries = list(&m.vol, f, &status);
    EXPECT_EQ(status, FS_E_NOTDIR);
    ASSERT_EQ(fs_open(&m.vol, "/comp", &f), FS_OK);
    entries = list(&m.vol, f, &status);
    EXPECT_EQ(status, 0);
    // The inner parentheses keep the commas in the braces from being taken for separate macro
    // arguments.
    EXPECT_EQ(entries, (std::vector<listed>{{"c.txt", FS_TYPE_FILE}}));

    ASSERT_EQ(fs_open(&m.vol, "/reparse", &f), FS_OK);
    EXPECT_EQ(f.type, FS_TYPE_OTHER);
    EXPECT_EQ(m.vol.ops->read(&m.vol, &f, 0, got.data(), 1), FS_E_UNSUPPORTED);
    // Read last on the same mount, which shows that the refusals before it left the reader usable.
    ASSERT_EQ(read_path(&m.vol, "/plain.txt", &got), FS_OK);
    EXPECT_TRUE(got == text(many));
}

// ---- other file systems ----

TEST(ntfs_reader, other_file_systems_are_not_ntfs)
{
    struct foreign_case {
        const char *label;
        const char *mkfs; // "" for none
        bool kit_boot_sector;
    };
    // ext4 keeps its superblock at byte 1024, so the kit's boot sector fits in front of it and the
    // volume remains ext4. The blank image is zeros from end to end.
    const foreign_case cases[] = {
        {"ext4", "mkfs.ext4 -q -F", false},
        {"ext4 with the kit's boot sector", "mkfs.ext4 -q -F", true},
        {"fat16", "mkfs.fat -F 16", false},
        {"fat32", "mkfs.fat -F 32", false},
        {"blank", "", false},
    };
    ASSERT_TRUE(require_tools({"mkfs.ext4", "mkfs.fat"}));
    for (const foreign_case &fc : cases) {
        SCOPED_TRACE(fc.label);
        scratch_dir dir;
        std::string img = dir.path() + "/foreign.img";
        ASSERT_TRUE(run("truncate -s 40M " + shell_quote(img)));
        if (*fc.mkfs) {
            ASSERT_TRUE(run(std::string(fc.mkfs) + " " + shell_quote(img) + " 2>&1"));
        }
        if (fc.kit_boot_sector) {
            bytes raw = read_file(img);
            std::memcpy(raw.data(), boot_sector_template, 512);
            ASSERT_TRUE(write_file(img, raw.data(), raw.size()));
        }
        mounted m(img, ntfs_mount);
        // Not FS_E_CORRUPT: that status is for a volume recognised as NTFS and then found damaged.
        EXPECT_EQ(m.status, FS_E_NOFS);
    }
}

// ---- damaged volumes ----

// A small volume with a known layout, and the places in it that the damage
// cases change. Offsets are of the image; records and index blocks as they
// stand on the disk, before the update sequence is put back.
struct damage_site {
    bytes raw;
    uint32_t cluster = 0, record = 0;
    size_t mft = 0;                       // record 0
    size_t data_rec = 0;                  // /data.bin's record
    size_t data_attr = 0;                 // its $DATA, from the record's start
    size_t dir_rec = 0, root_attr = 0;    // /dir's record and its $INDEX_ROOT
    std::vector<size_t> dir_blocks;       // /dir's index blocks
    size_t links_rec = 0, links_list = 0; // /links/target's record and attribute list

    // A record or index block with its update sequence put back.
    bytes fixed(size_t at, size_t size) const
    {
        bytes b(raw.begin() + at, raw.begin() + at + size);
        // n counts the sequence number itself, so the saved pairs start at index 1. For a
        // 1024-byte record n is 3: pair 1 goes to bytes 510 and 511, pair 2 to bytes 1022 and
        // 1023. Only the copy is changed.
        uint32_t usa = le16(b, 4), n = le16(b, 6);
        for (uint32_t i = 1; i < n; ++i) {
            b[i * 512 - 2] = b[usa + 2 * i];
            b[i * 512 - 1] = b[usa + 2 * i + 1];
        }
        return b;
    }
    // Changes a field of a record: never one under the update sequence.
    void set(size_t at, uint64_t v, int size)
    {
        // The last two bytes of each sector are replaced when the record is read, so a value put
        // there would not arrive and would look like a bad sequence number instead. Cases that
        // want just that write to raw directly.
        for (int i = 0; i < size; ++i)
            ASSERT_LT((at + i) % 512, 510u) << "a field under the update sequence";
        set_le(raw, at, v, size);
    }
};

// Returns the offset of the first attribute of that type in a record whose update sequence has
// been put back. 0 means none, as the record's header is there. The walk starts at the offset in
// bytes 0x14 and goes on by each attribute's length.
size_t attr_in(const bytes &rec, uint32_t type)
{
    for (size_t at = le16(rec, 0x14); at + 8 <= rec.size() && le32(rec, at) != 0xFFFFFFFF;
         at += le32(rec, at + 4)) {
        if (le32(rec, at) == type)
            return at;
        // A length of zero would keep the loop at the same attribute for ever.
        if (le32(rec, at + 4) == 0)
            break;
    }
    return 0;
}

// The record of MFT number n: the first copy of it in the image.
size_t find_record(const bytes &raw, uint32_t record, uint64_t n)
{
    // Searched by sector, and told by the record number that a record holds at 0x2C. 0 can stand
    // for "not found", since the image starts with the boot sector.
    for (size_t at = 0; at + record <= raw.size(); at += 512)
        if (std::memcmp(raw.data() + at, "FILE", 4) == 0 && le32(raw, at + 0x2C) == n)
            return at;
    return 0;
}

// 25 clusters of 4 KiB and 5 bytes: too much for the record, so the $DATA has a runlist that the
// cases can damage.
const bytes damage_data = pattern(100 * KiB + 5, 9);

bool make_damage_site(ntfs_volume &vol, damage_site *s)
{
    if (!vol.make(16 * MiB, "-c 4096") || !vol.mount())
        return false;
    put(vol.root(), "data.bin", damage_data);
    put(vol.root(), "small.txt", text("small\n"));
    // 300 long names need more than one index block, and fewer than two blocks are rejected at the
    // end.
    for (int i = 0; i < 300; ++i)
        put(vol.root(), "dir/" + many_name(i), text(std::to_string(i)));
    put(vol.root(), "links/target", pattern(3000, 3));
    for (int i = 0; i < hard_links; ++i)
        fsys::create_hard_link(vol.root() + "/links/target", vol.root() + "/links/" + link_name(i));
    // The numbers have to be read while the volume is mounted; the image is read after the
    // unmount, when it is complete.
    uint64_t data_ino = vol.inode("/data.bin"), dir_ino = vol.inode("/dir");
    uint64_t links_ino = vol.inode("/links/target");
    if (!vol.unmount())
        return false;
    s->raw = read_file(vol.image());
    // The plain product holds here because 4 KiB clusters are 8 sectors, far below the values that
    // stand for a power.
    s->cluster = le16(s->raw, 11) * s->raw[13];
    s->record = 1024;
    s->mft = static_cast<size_t>(le64(s->raw, 0x30) * s->cluster);
    s->data_rec = find_record(s->raw, s->record, data_ino);
    s->dir_rec = find_record(s->raw, s->record, dir_ino);
    if (!s->data_rec || !s->dir_rec) {
        ADD_FAILURE() << "records not found";
        return false;
    }
    s->links_rec = find_record(s->raw, s->record, links_ino);
    bytes links = s->fixed(s->links_rec, s->record);
    // Byte 8 is set when an attribute's value lies outside the record. A list inside the record
    // leaves links_list at 0, which the last check refuses.
    if (size_t list = attr_in(links, 0x20); list && links[list + 8]) {
        size_t mp = list + le16(links, list + 0x20);
        // A run starts with a byte that holds two counts: the low half for the bytes of its
        // length, the high half for those of its offset. Both numbers follow, lowest byte first.
        uint32_t lb = links[mp] & 15, ob = links[mp] >> 4;
        uint64_t lcn = 0;
        // Reads the offset from its highest byte down. For 21 01 34 12, lb is 1 and ob is 2, and
        // the loop takes 0x12 and then 0x34 to give 0x1234. The first run's offset counts from 0,
        // so it is the cluster itself.
        for (uint32_t i = ob; i-- > 0;)
            lcn = lcn << 8 | links[mp + 1 + lb + i];
        s->links_list = static_cast<size_t>(lcn * s->cluster);
    }
    s->data_attr = attr_in(s->fixed(s->data_rec, s->record), 0x80);
    s->root_attr = attr_in(s->fixed(s->dir_rec, s->record), 0x90);
    // Blocks and clusters are both 4096 bytes here, so a block can start only at such a multiple.
    for (size_t at = 0; at + 4096 <= s->raw.size(); at += 4096) {
        if (std::memcmp(s->raw.data() + at, "INDX", 4) != 0)
            continue;
        bytes b = s->fixed(at, 4096);
        // The offset of the first entry counts from the index header at 0x18: a value of 0x28 puts
        // the entry at 0x40. Its key, 0x10 further on, begins with the parent directory's record
        // number, which tells /dir's blocks from those of other directories.
        size_t e = 0x18 + le32(b, 0x18);
        if (le32(b, e + 0x10) == dir_ino) // the first key's parent
            s->dir_blocks.push_back(at);
    }
    if (!s->data_attr || !s->root_attr || s->dir_blocks.size() < 2 || !s->links_list) {
        ADD_FAILURE() << "unexpected layout";
        return false;
    }
    return true;
}

// The step at which a case expects its status. The steps before it have to succeed, so damage that
// is noticed too early fails the case as well.
enum stage { AT_MOUNT, AT_OPEN, AT_READ, AT_LIST };

struct damage_case {
    const char *label;
    std::function<void(damage_site &)> edit;
    const char *path;
    stage at;
    int status; // FS_OK: the file reads as ntfscat reads it
};

// The first run of /data.bin's $DATA: where its header byte is.
size_t first_pair(const damage_site &s)
{
    bytes rec = s.fixed(s.data_rec, s.record);
    // The offset is read from the repaired copy, but the result is a position in raw, where the
    // cases make their changes.
    return s.data_rec + s.data_attr + le16(rec, s.data_attr + 0x20);
}

// All blocks get the same damage, because a lookup reads only those on its way and which ones they
// are depends on how ntfs-3g built the tree.
void each_block(damage_site &s, const std::function<void(size_t)> &fn)
{
    for (size_t at : s.dir_blocks)
        fn(at);
}

// A parameter block with values no NTFS volume can have gives FS_E_NOFS; a readable one that leads
// to a bad MFT gives FS_E_CORRUPT. The edits write to raw directly for the boot sector, the
// signatures and the sequence numbers, and through set for the other fields.
const damage_case damage_cases[] = {
    // The parameter block.
    {"OEM name", [](damage_site &s) { s.raw[3] = 'X'; }, "", AT_MOUNT, FS_E_NOFS},
    {"no signature", [](damage_site &s) { s.raw[510] = 0; }, "", AT_MOUNT, FS_E_NOFS},
    {"sector size 1000", [](damage_site &s) { set_le(s.raw, 11, 1000, 2); }, "", AT_MOUNT,
     FS_E_NOFS},
    {"sector size 8192", [](damage_site &s) { set_le(s.raw, 11, 8192, 2); }, "", AT_MOUNT,
     FS_E_NOFS},
    {"sector size 128", [](damage_site &s) { set_le(s.raw, 11, 128, 2); }, "", AT_MOUNT, FS_E_NOFS},
    {"3 sectors a cluster", [](damage_site &s) { s.raw[13] = 3; }, "", AT_MOUNT, FS_E_NOFS},
    {"no sectors a cluster", [](damage_site &s) { s.raw[13] = 0; }, "", AT_MOUNT, FS_E_NOFS},
    {"clusters of 2^40 sectors", [](damage_site &s) { s.raw[13] = 256 - 40; }, "", AT_MOUNT,
     FS_E_NOFS},
    {"no record size", [](damage_site &s) { s.raw[0x40] = 0; }, "", AT_MOUNT, FS_E_NOFS},
    {"records of 64 KiB", [](damage_site &s) { s.raw[0x40] = 256 - 16; }, "", AT_MOUNT, FS_E_NOFS},
    {"records of 3 clusters", [](damage_site &s) { s.raw[0x40] = 3; }, "", AT_MOUNT, FS_E_NOFS},
    {"index blocks of 8 clusters", [](damage_site &s) { s.raw[0x44] = 8; }, "", AT_MOUNT,
     FS_E_NOFS},
    {"MFT beyond the volume", [](damage_site &s) { set_le(s.raw, 0x30, 1ull << 40, 8); }, "",
     AT_MOUNT, FS_E_CORRUPT},
    {"MFT record 0 with a bad sequence number", [](damage_site &s) { s.raw[s.mft + 1022] ^= 1; },
     "", AT_MOUNT, FS_E_CORRUPT},
    {"MFT record 0 not a record", [](damage_site &s) { s.raw[s.mft] = 'B'; }, "", AT_MOUNT,
     FS_E_CORRUPT},
    {"the kit's boot code", [](damage_site &s) { put_kit_boot_code(s.raw); }, "/data.bin", AT_READ,
     FS_OK},
    // A file's record.
    {"bad update sequence number", [](damage_site &s) { s.raw[s.data_rec + 510] ^= 1; },
     "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"bad update sequence number, second sector",
     [](damage_site &s) { s.raw[s.data_rec + 1023] ^= 0x40; }, "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"update sequence too long", [](damage_site &s) { s.set(s.data_rec + 6, 4, 2); }, "/data.bin",
     AT_OPEN, FS_E_CORRUPT},
    {"update sequence past the record", [](damage_site &s) { s.set(s.data_rec + 4, 1020, 2); },
     "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"not a record", [](damage_site &s) { s.raw[s.data_rec + 1] = 'X'; }, "/data.bin", AT_OPEN,
     FS_E_CORRUPT},
    {"record not in use", [](damage_site &s) { s.set(s.data_rec + 0x16, 0, 2); }, "/data.bin",
     AT_OPEN, FS_E_CORRUPT},
    {"bytes in use past the record", [](damage_site &s) { s.set(s.data_rec + 0x18, 0x2000, 4); },
     "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"attribute running past the record",
     [](damage_site &s) { s.set(s.data_rec + s.data_attr + 4, 0x1000, 4); }, "/data.bin", AT_OPEN,
     FS_E_CORRUPT},
    {"attribute of length zero", [](damage_site &s) { s.set(s.data_rec + s.data_attr + 4, 0, 4); },
     "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"name past the attribute",
     [](damage_site &s) {
         // A name of one character said to start 512 bytes into the attribute, which is shorter
         // than that.
         s.set(s.data_rec + s.data_attr + 9, 1, 1);
         s.set(s.data_rec + s.data_attr + 10, 0x200, 2);
     },
     "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"runs past the attribute",
     [](damage_site &s) { s.set(s.data_rec + s.data_attr + 0x20, 0x300, 2); }, "/data.bin", AT_OPEN,
     FS_E_CORRUPT},
    // Files of 4 GiB and more are beyond what the loader reads.
    {"size of 8 GiB",
     [](damage_site &s) {
         // The allocated, the real and the initialized size are raised together, so they still
         // agree and nothing but the limit on size can refuse the file.
         for (int at : {0x28, 0x30, 0x38})
             s.set(s.data_rec + s.data_attr + at, 1ull << 33, 8);
     },
     "/data.bin", AT_READ, FS_E_UNSUPPORTED},
    {"encrypted data", [](damage_site &s) { s.set(s.data_rec + s.data_attr + 12, 0x4000, 2); },
     "/data.bin", AT_READ, FS_E_UNSUPPORTED},
    // Bytes past the initialized size read as zeros.
    {"initialized size cut short",
     [](damage_site &s) { s.set(s.data_rec + s.data_attr + 0x38, 5000, 8); }, "/data.bin", AT_READ,
     FS_OK},
    // The runlist.
    {"run beyond the volume",
     [](damage_site &s) {
         // Makes the offset's highest byte a large positive one. With two offset bytes the run
         // would start at cluster 0x7000 = 28672 or later, where a 16 MiB volume has 4096
         // clusters.
         size_t p = first_pair(s);
         uint32_t lb = s.raw[p] & 15, ob = s.raw[p] >> 4;
         s.set(p + 1 + lb + ob - 1, 0x70, 1);
     },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    {"run before the volume",
     [](damage_site &s) {
         // Offsets are signed, and 0xF0 in the highest byte makes this one negative. As the first
         // run counts from 0, it would start in front of the volume.
         size_t p = first_pair(s);
         uint32_t lb = s.raw[p] & 15, ob = s.raw[p] >> 4;
         s.set(p + 1 + lb + ob - 1, 0xF0, 1);
     },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    {"run longer than the volume",
     [](damage_site &s) {
         size_t p = first_pair(s);
         s.set(p, 0x34, 1); // keeps the offset bytes' place for a three-byte length
         s.set(p + 1, 0x7FFFFF, 3);
     },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    {"run of length zero", [](damage_site &s) { s.set(first_pair(s) + 1, 0, 1); }, "/data.bin",
     AT_READ, FS_E_CORRUPT},
    {"nine length bytes", [](damage_site &s) { s.set(first_pair(s), 0x19, 1); }, "/data.bin",
     AT_READ, FS_E_CORRUPT},
    {"runs shorter than the highest VCN",
     [](damage_site &s) { s.set(s.data_rec + s.data_attr + 0x18, 1000, 8); }, "/data.bin", AT_READ,
     FS_E_CORRUPT},
    {"runs shorter than the size",
     [](damage_site &s) {
         // 1 GiB is below the 4 GiB limit, so the file opens, but its runs end after 26 clusters
         // and the read has to notice that they do.
         s.set(s.data_rec + s.data_attr + 0x28, 1ull << 30, 8);
         s.set(s.data_rec + s.data_attr + 0x30, 1ull << 30, 8);
         s.set(s.data_rec + s.data_attr + 0x38, 1ull << 30, 8);
     },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    // The directory index.
    {"index block with a bad update sequence number",
     [](damage_site &s) { each_block(s, [&](size_t at) { s.raw[at + 2046] ^= 1; }); }, "/dir",
     AT_LIST, FS_E_CORRUPT},
    {"lookup through a bad index block",
     [](damage_site &s) { each_block(s, [&](size_t at) { s.raw[at + 4094] ^= 1; }); }, "/dir/zzz",
     AT_OPEN, FS_E_CORRUPT},
    {"index block of another VCN",
     [](damage_site &s) { each_block(s, [&](size_t at) { s.set(at + 0x10, 77, 8); }); }, "/dir",
     AT_LIST, FS_E_CORRUPT},
    {"index block not a block",
     [](damage_site &s) { each_block(s, [&](size_t at) { s.raw[at] = 'X'; }); }, "/dir", AT_LIST,
     FS_E_CORRUPT},
    {"index entries past the block",
     [](damage_site &s) { each_block(s, [&](size_t at) { s.set(at + 0x1C, 0x10000, 4); }); },
     "/dir", AT_LIST, FS_E_CORRUPT},
    {"index entry past the block",
     [](damage_site &s) {
         each_block(s, [&](size_t at) {
             bytes b = s.fixed(at, 4096);
             // The entry's length is at offset 8. 0x7FF8 is a multiple of 8, as lengths are, but
             // it reaches far past the 4096 bytes of the block.
             s.set(at + 0x18 + le32(b, 0x18) + 8, 0x7FF8, 2);
         });
     },
     "/dir", AT_LIST, FS_E_CORRUPT},
    {"index entry shorter than its name",
     [](damage_site &s) {
         each_block(s, [&](size_t at) {
             bytes b = s.fixed(at, 4096);
             // The key starts at 0x10 and its name length lies 0x40 into it, hence 0x50. 255
             // characters would need 510 bytes, more than the entry has.
             s.set(at + 0x18 + le32(b, 0x18) + 0x50, 0xFF, 1);
         });
     },
     "/dir", AT_LIST, FS_E_CORRUPT},
    {"index entry of length zero",
     [](damage_site &s) {
         each_block(s, [&](size_t at) {
             bytes b = s.fixed(at, 4096);
             // Looking for zzz passes over every name, and a walk that added this length would not
             // move on.
             s.set(at + 0x18 + le32(b, 0x18) + 8, 0, 2);
         });
     },
     "/dir/zzz", AT_OPEN, FS_E_CORRUPT},
    {"child beyond the allocation",
     [](damage_site &s) {
         bytes rec = s.fixed(s.dir_rec, s.record);
         // The value of an attribute kept in the record starts at the offset in bytes 0x14. The
         // index header is 0x10 into the value, and the first entry is found from there in the
         // same way as in a block.
         size_t val = s.root_attr + le16(rec, s.root_attr + 0x14);
         size_t e = val + 0x10 + le32(rec, val + 0x10);
         // Only an entry with this flag has a child block, whose number fills the entry's last 8
         // bytes. Without the flag the edit would hit other data.
         ASSERT_TRUE(rec[e + 12] & 1);
         s.set(s.dir_rec + e + le16(rec, e + 8) - 8, 5000, 8);
     },
     "/dir", AT_LIST, FS_E_CORRUPT},
    {"index root of another collation",
     [](damage_site &s) {
         bytes rec = s.fixed(s.dir_rec, s.record);
         size_t val = s.root_attr + le16(rec, s.root_attr + 0x14);
         // Bytes 4 to 7 of the value name the rule the keys are sorted by. The index itself is
         // intact, so the answer is that it is not supported, not that it is corrupt.
         s.set(s.dir_rec + val + 4, 0x10, 4);
     },
     "/dir", AT_LIST, FS_E_UNSUPPORTED},
};

TEST(ntfs_reader, damaged_volumes_give_errors)
{
    ntfs_volume vol;
    damage_site site;
    ASSERT_TRUE(make_damage_site(vol, &site));
    const std::string path = vol.scratch("damaged.img");
    for (const damage_case &dc : damage_cases) {
        SCOPED_TRACE(dc.label);
        // Every case starts from an undamaged copy, so no edit adds to an earlier one.
        damage_site s = site;
        dc.edit(s);
        // An ASSERT inside an edit ends only the edit. Stopping here keeps a change that was not
        // made from being tested as if it had been.
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_TRUE(write_file(path, s.raw.data(), s.raw.size()));
        mounted m(path, ntfs_mount);
        if (dc.at == AT_MOUNT) {
            EXPECT_EQ(m.status, dc.status);
            continue;
        }
        ASSERT_EQ(m.status, FS_OK);
        fs_file f;
        int r = fs_open(&m.vol, dc.path, &f);
        if (dc.at == AT_OPEN) {
            EXPECT_EQ(r, dc.status);
            continue;
        }
        ASSERT_EQ(r, FS_OK);
        if (dc.at == AT_LIST) {
            int status;
            list(&m.vol, f, &status);
            EXPECT_EQ(status, dc.status);
            continue;
        }
        // A damaged record may claim any size, 8 GiB in one case, so the buffer is limited to 1
        // MiB.
        bytes got(static_cast<size_t>(std::min<uint64_t>(f.size, 1 * MiB)));
        int32_t n = fs_read_all(&m.vol, &f, got.data(), static_cast<uint32_t>(got.size()));
        if (dc.status != FS_OK) {
            EXPECT_EQ(n, dc.status);
            continue;
        }
        ASSERT_EQ(n, static_cast<int32_t>(f.size));
        std::string want;
        // ntfscat reads the same changed image, so it also supplies the right answer for the
        // shortened initialized size: 5000 bytes of data and zeros up to the end.
        ASSERT_TRUE(run("ntfscat " + shell_quote(path) + " " + shell_quote(dc.path), &want));
        EXPECT_TRUE(got == text(want)) << "ntfscat gives another " << want.size() << " bytes";
    }
}

#ifndef ROUNDS
// A build may set another number, but the check at the end of the test wants more than 1000
// successful mounts, so smaller values than that fail.
#define ROUNDS 1500
#endif

// A disk in memory, so that many damaged copies are quick to try.
// Everything a volume lets the reader reach, with nothing expected but an
// end: at most so many directories and entries.
void reach_everything(fs_volume *v)
{
    fs_file root;
    if (v->ops->root(v, &root) < 0)
        return;
    std::vector<fs_file> todo = {root};
    // Kept between calls, so that 256 KiB are not allocated in each of the many rounds; what is
    // read into it is never looked at.
    static bytes buf(256 * KiB);
    // Damage can make a directory contain itself or one above it, so the walk needs this limit to
    // end.
    for (int dirs = 0; !todo.empty() && dirs < 20; ++dirs) {
        fs_file dir = todo.back();
        todo.pop_back();
        std::vector<std::string> names;
        v->ops->readdir(
            v, &dir,
            [](void *ctx, const char *name, uint32_t len, int) {
                auto *n = static_cast<std::vector<std::string> *>(ctx);
                n->emplace_back(name, len);
                // A nonzero result ends the listing at 1000 names, in case a damaged index leads
                // back to a block already read.
                return n->size() < 1000 ? 0 : 1;
            },
            &names);
        // Two names are tried in every directory whatever it lists: the way up, and one that
        // should be missing and makes the search run to the end of the keys.
        names.push_back("..");
        names.push_back("zzz");
        for (const std::string &name : names) {
            fs_file f;
            if (v->ops->lookup(v, &dir, name.data(), static_cast<uint32_t>(name.size()), &f) < 0)
                continue;
            // ".." is not followed, or the walk would use up its directories going back up. It is
            // handed to read instead, which has to cope with a directory too.
            if (f.type == FS_TYPE_DIR && name != "..")
                todo.push_back(f);
            else
                v->ops->read(v, &f, 0, buf.data(), static_cast<uint32_t>(buf.size()));
        }
    }
}

// Bytes of the MFT's records and of index blocks changed at random:
// whatever the reader makes of them, it ends with results or errors, never
// a crash or a hang (the sanitizer build runs this too).
TEST(ntfs_reader, random_damage_ends_in_errors)
{
    ntfs_volume vol;
    damage_site site;
    ASSERT_TRUE(make_damage_site(vol, &site));
    std::vector<std::pair<size_t, size_t>> targets = {{site.mft, 4096}, // records 0-3
                                                      {site.data_rec, 1024},
                                                      {site.dir_rec, 1024},
                                                      {site.links_rec, 1024},
                                                      {site.links_list, 2048}};
    // Record 5 is the root directory and record 10 the upper-case table, both of which the reader
    // needs for every path.
    for (uint64_t n : {5, 10})
        targets.push_back({site.mft + n * 1024, 1024});
    for (size_t at : site.dir_blocks)
        targets.push_back({at, 4096});
    // Damaged in place and repaired after each round, which saves copying 16 MiB of image every
    // time.
    bytes raw = site.raw;
    // A fixed start value gives the same damage in every run, so a failure can be repeated. It
    // must not be 0, from which these shifts would never get away.
    uint32_t x = 2463534242u;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    int mounted_ok = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::pair<size_t, unsigned char>> saved;
        // Each target is equally likely whatever its size, so the few records are hit as often as
        // the larger blocks.
        auto [at, size] = targets[next() % targets.size()];
        for (uint32_t flips = 1 + next() % 4; flips > 0; --flips) {
            size_t p = at + next() % size;
            saved.push_back({p, raw[p]});
            // Two times in three one bit is flipped, which leaves a value close to the true one;
            // otherwise the byte becomes a random one.
            raw[p] =
                static_cast<unsigned char>(next() % 3 ? raw[p] ^ (1u << (next() % 8)) : next());
        }
        memory_disk disk(raw);
        fs_volume v{};
        // Many rounds damage the first records or the root and may fail to mount. Those count as
        // handled, but only the others reach the rest of the reader.
        if (ntfs_mount(&v, disk.disk()) == FS_OK)
            reach_everything(&v), ++mounted_ok;
        // Backwards, because a byte may be hit twice: if 7 became 9 and then 4, the list holds 7
        // and 9, and only the reverse order ends with 7 again.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            raw[it->first] = it->second;
    }
    EXPECT_GT(mounted_ok, 1000) << "the damage should mostly reach past the mount";
}

TEST(ntfs_reader, readdir_stops_when_told)
{
    // The volume with 4 KiB clusters, shared with the layout tests and made here if none of them
    // has run yet.
    built_volume &b = built(layouts[1]);
    ASSERT_TRUE(b.ok);
    mounted m(b.vol.image(), ntfs_mount);
    ASSERT_EQ(m.status, FS_OK);
    fs_file dir, file;
    ASSERT_EQ(fs_open(&m.vol, "/many", &dir), FS_OK);
    int calls = 0;
    EXPECT_EQ(m.vol.ops->readdir(
                  &m.vol, &dir,
                  [](void *ctx, const char *, uint32_t, int) {
                      // The 300th of 700 entries ends the listing. The callback's own value has to
                      // come back from readdir, and no further call may follow.
                      return ++*static_cast<int *>(ctx) == 300 ? 7 : 0;
                  },
                  &calls),
              7);
    EXPECT_EQ(calls, 300);
    ASSERT_EQ(fs_open(&m.vol, "/boot/vmlinuz", &file), FS_OK);
    // With no callback given, this also shows that the type is checked before anything is listed.
    EXPECT_EQ(m.vol.ops->readdir(&m.vol, &file, nullptr, nullptr), FS_E_NOTDIR);
    fs_file out;
    EXPECT_EQ(m.vol.ops->lookup(&m.vol, &file, "x", 1, &out), FS_E_NOTDIR);
    char c;
    // The opposite mix-up: a directory has no contents to read, and the status says so and is not
    // the one for unsupported data.
    EXPECT_EQ(m.vol.ops->read(&m.vol, &dir, 0, &c, 1), FS_E_ISDIR);
}

} // namespace
