// The loader's FAT reader against images made by mkfs.fat and filled with
// mtools: what the reader lists and reads must be what mtools lists and
// reads. Damaged images must give errors, never a crash (the sanitizer
// build runs the same cases).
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

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;

using namespace reader_fixtures;

// Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string> lines_of(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos)
            end = s.size();
        if (end > at)
            out.push_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// An image in a scratch directory, handled with mtools: checks off (FATs
// from mkfs.fat may be bigger than mtools expects), UTF-8 file names, and
// short names in code page 437, as the reader decodes them.
class fat_image {
public:
    // dir_ is declared before img_ and rc_ and so is constructed first; both paths are built from
    // it. The configuration file must exist before the first mtool() call, which names it in
    // MTOOLSRC.
    fat_image() : img_(dir_.path() + "/fat.img"), rc_(dir_.path() + "/mtoolsrc")
    {
        std::string rc = "mtools_skip_check=1\ndefault_codepage=437\n";
        write_file(rc_, rc.data(), rc.size());
    }

    bool make(const std::string &mkfs_options, uint64_t size)
    {
        // truncate sets the size without writing data, so even the 300 MiB images start as sparse
        // files. mkfs.fat then takes the volume size from the file.
        return run("truncate -s " + std::to_string(size) + " " + shell_quote(img_)) &&
               run("mkfs.fat " + mkfs_options + " " + shell_quote(img_));
    }

    // Runs an mtools program on the image, e.g. mtool("mcopy", "-s src ::").
    bool mtool(const std::string &tool, const std::string &args, std::string *out = nullptr)
    {
        // The settings are given for the single command through env, so the user's own mtools
        // configuration and locale do not change the results.
        return run("env LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=" + shell_quote(rc_) + " " +
                       tool + " -i " + shell_quote(img_) + " " + args,
                   out);
    }

    // Copies everything below dir (a scratch directory) into the root.
    bool fill(const std::string &dir) { return mtool("mcopy", "-s " + shell_quote(dir) + "/* ::"); }

    // Cluster runs of a file, as mshowfat gives them: {first, last} each.
    std::vector<std::pair<uint32_t, uint32_t>> runs(const std::string &path)
    {
        std::string out;
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        // A failed mshowfat has already been reported by run(); the empty result then fails the
        // caller's own check.
        if (!mtool("mshowfat", shell_quote("::" + path), &out))
            return runs;
        for (size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
            // mshowfat writes a run as <5-9> and a single cluster as <7>. stoul stops at the first
            // character that is no digit, and the character found next, '-' or '>', tells whether
            // a second number follows. The results are {5, 9} and {7, 7}.
            uint32_t first = std::stoul(out.substr(at + 1)), last = first;
            size_t dash = out.find_first_of("->", at);
            if (out[dash] == '-')
                last = std::stoul(out.substr(dash + 1));
            runs.emplace_back(first, last);
        }
        return runs;
    }

    bytes read() const { return read_file(img_); }
    bool write(const bytes &b) const { return write_file(img_, b.data(), b.size()); }
    const std::string &path() const { return img_; }
    std::string scratch(const std::string &name) const { return dir_.path() + "/" + name; }

private:
    bool run(const std::string &cmd, std::string *out = nullptr)
    {
        std::string text;
        int status = run_command(cmd, &text);
        // The output is handed over even after a failure, and it is also part of the failure
        // message.
        if (out)
            *out = text;
        if (status != 0)
            ADD_FAILURE() << cmd << " failed (" << status << "): " << text;
        return status == 0;
    }

    scratch_dir dir_;
    std::string img_, rc_;
};

// The kit's boot code over an image, where its installer puts it on FAT:
// bytes 0-10 (jump and OEM name) and 90-509; the parameter block stays.
void put_kit_boot_code(bytes &img)
{
    // The second copy ends at 90 + 420 = 510, so the signature in the last two bytes of the sector
    // remains the one mkfs.fat wrote. The buffer must hold at least one 512-byte sector.
    std::memcpy(img.data(), boot_sector_template, 11);
    std::memcpy(img.data() + 90, boot_sector_template + 90, 420);
}

struct entry {
    std::string name;
    int type;
};

// Collects the entries in the order readdir reports them. *status receives its result, which is 0
// after a complete listing; the entries seen before an error are still returned.
std::vector<entry> list(fs_volume *v, const fs_file &dir, int *status)
{
    std::vector<entry> out;
    *status = v->ops->readdir(
        v, &dir,
        [](void *ctx, const char *name, uint32_t len, int type) {
            static_cast<std::vector<entry> *>(ctx)->push_back({std::string(name, len), type});
            return 0;
        },
        &out);
    return out;
}

// Lists a tree as "mdir -/ -b" does: a directory's entries, directories
// with a trailing '/', then each subdirectory in turn. Files go to *files.
void walk(fs_volume *v, const std::string &path, const fs_file &dir,
          std::vector<std::string> *lines, std::vector<std::string> *files)
{
    // Two passes over the entries are needed for mdir's order: the whole directory first, then the
    // subdirectories. The path passed in must end with '/', because names are appended to it
    // directly.
    int status;
    std::vector<entry> entries = list(v, dir, &status);
    EXPECT_EQ(status, 0) << path;
    for (const entry &e : entries)
        lines->push_back("::" + path + e.name + (e.type == FS_TYPE_DIR ? "/" : ""));
    for (const entry &e : entries) {
        fs_file f;
        // Looking up the listed name ties readdir and lookup together: a name that is listed must
        // be found again under the same spelling and with the same type.
        int r = v->ops->lookup(v, &dir, e.name.data(), static_cast<uint32_t>(e.name.size()), &f);
        EXPECT_EQ(r, FS_OK) << path << e.name;
        // After a failed lookup f is not usable, so the entry is skipped and the rest of the tree
        // is still compared.
        if (r != FS_OK)
            continue;
        EXPECT_EQ(f.type, e.type) << path << e.name;
        if (e.type == FS_TYPE_DIR)
            walk(v, path + e.name + "/", f, lines, files);
        else
            files->push_back(path + e.name);
    }
}

// ---- images of every kind, filled with the same tree ----

struct image_case {
    // Also becomes the name of the parameterized test and the key of the image cache, so it must
    // be unique and consist of letters, digits and underscores.
    const char *label;
    const char *mkfs;
    uint64_t size;
    // Compared with the kind string the reader sets in the volume at mount.
    const char *kind;
    uint32_t sector_size, cluster_size; // what the boot sector must say
    // The file has to be long enough for its chain to reach the interesting entries. 11 MiB in 4
    // KiB clusters are 2816 clusters, and the 12-bit entry 2730 starts at byte 2730 * 3 / 2 = 4095
    // and ends in byte 4096.
    uint32_t big;                       // the kernel-sized file
    bool kit_boot;
};

void PrintTo(const image_case &c, std::ostream *os) { *os << c.label; }

const image_case image_cases[] = {
    {"floppy_1440k", "-F 12", 1440 * KiB, "fat12", 512, 512, 1 * MiB, false},
    // FAT12 with more than 2730 clusters: its 12-bit entries cross the FAT
    // window's edge as well as sector edges.
    {"fat12_4k_clusters", "-F 12 -s 8 -n BOOTVOL", 14 * MiB, "fat12", 512, 4096, 11 * MiB, true},
    {"fat12_4k_sectors", "-F 12 -S 4096 -s 1", 14 * MiB, "fat12", 4096, 4096, 11 * MiB, false},
    {"fat16_2k_clusters", "-F 16 -s 4", 64 * MiB, "fat16", 512, 2048, 5 * MiB, true},
    {"fat16_4k_sectors", "-F 16 -S 4096 -s 2 -n BOOTVOL", 256 * MiB, "fat16", 4096, 8192, 5 * MiB,
     false},
    {"fat16_32k_clusters", "-F 16 -s 64", 256 * MiB, "fat16", 512, 32768, 5 * MiB, false},
    {"fat32_512_clusters", "-F 32 -s 1", 64 * MiB, "fat32", 512, 512, 5 * MiB, false},
    {"fat32_4k_clusters", "-F 32 -s 8 -n BOOTVOL", 300 * MiB, "fat32", 512, 4096, 5 * MiB, true},
    {"fat32_4k_sectors", "-F 32 -S 4096 -s 1", 300 * MiB, "fat32", 4096, 4096, 5 * MiB, true},
};

const int many_entries = 150;

// The names have 35 to 37 characters. A long-name entry holds 13, so a file takes three of them
// and a short entry, 128 bytes in all. 150 files make 19200 bytes, a directory of many clusters on
// most of the images.
std::string many_name(int i)
{
    return "entry number " + std::to_string(i) + " with a long name.txt";
}

// The test that walks the image counts these files, so adding or removing one here means changing
// the sum there too.
void write_tree(const std::string &root, uint32_t big)
{
    put(root, "boot/loader/entries/a.conf", text("title A\nlinux /boot/vmlinuz\n"));
    put(root, "boot/loader/entries/b.conf", text("title B\n"));
    put(root, "boot/vmlinuz", pattern(big, 1));
    put(root, "Mixed Case Long Name.txt", text("mixed\n"));
    put(root, "ünïcödé-файл.txt", text("unicode\n"));
    put(root, "日本語のファイル名.txt", text("cjk\n"));
    // This name holds letters outside ASCII that code page 437 can represent, so the reader has to
    // convert the short name to UTF-8.
    put(root, "ÉTÉ.TXT", text("short name in code page 437\n"));
    put(root, "README", text("upper-case 8.3\n"));
    put(root, "UPPER.c", text("upper base, lower extension\n"));
    put(root, "MiXeD.TxT", text("mixed 8.3\n"));
    // An empty file has no cluster chain; its first cluster is 0, which must not be taken for
    // damage.
    put(root, "empty.dat", {});
    // These sizes lie around a 512-byte sector and a 4 KiB cluster, and one byte beyond 64 KiB.
    // The size serves as the seed as well.
    for (uint32_t size : {511u, 512u, 513u, 4095u, 4096u, 4097u, 65537u})
        put(root, "edges/s" + std::to_string(size), pattern(size, size));
    put(root, "a/b/c/d/e/f/g/deep.txt", text("deep\n"));
    for (int i = 0; i < many_entries; ++i)
        put(root, "many/" + many_name(i), text(std::to_string(i)));
}

// One filled image a case, made once and shared by the tests of the case.
struct built_image {
    fat_image img;
    std::vector<std::string> mdir_lines;
    std::string extracted; // the tree as mcopy copies it out
    // Set after the last step has succeeded. The tests assert it first, since the other members
    // may be incomplete until then.
    bool ok = false;
};

built_image &built(const image_case &c)
{
    // The cache lives until the program ends. The images are held by pointer, so the returned
    // references stay valid while other cases are added. The tests share the image and must not
    // change it.
    static std::map<std::string, std::unique_ptr<built_image>> cache;
    auto &slot = cache[c.label];
    if (slot)
        return *slot;
    // The slot is filled before the build starts. A failed build therefore stays in the cache with
    // ok false, and the next test of the case fails at once instead of repeating the work.
    slot = std::make_unique<built_image>();
    built_image &b = *slot;
    if (!require_tools({"mkfs.fat", "mcopy", "mdir", "mshowfat"}) || !b.img.make(c.mkfs, c.size))
        return b;
    std::string src = b.img.scratch("src");
    write_tree(src, c.big);
    if (!b.img.fill(src))
        return b;
    if (c.kit_boot) {
        // The boot code goes in before mcopy extracts the tree and mdir lists it, so the reference
        // results come from the same bytes the reader sees.
        bytes raw = b.img.read();
        put_kit_boot_code(raw);
        if (!b.img.write(raw))
            return b;
    }
    b.extracted = b.img.scratch("out");
    std::filesystem::create_directories(b.extracted);
    std::string listing;
    // The quotes around ::* keep the shell from expanding it, so that mcopy matches it inside the
    // image.
    if (!b.img.mtool("mcopy", "-s -n -m '::*' " + shell_quote(b.extracted)) ||
        !b.img.mtool("mdir", "-/ -b ::", &listing))
        return b;
    b.mdir_lines = lines_of(listing);
    b.ok = true;
    return b;
}

class fat_images : public ::testing::TestWithParam<image_case> {};

TEST_P(fat_images, reads_and_lists_what_mtools_does)
{
    const image_case &c = GetParam();
    built_image &b = built(c);
    ASSERT_TRUE(b.ok);
    bytes boot = b.img.read();
    boot.resize(512);
    // Checks the test's own assumptions. mkfs.fat may choose another geometry than asked for, and
    // the case would then no longer cover what its label says.
    ASSERT_EQ(le16(boot, 11), c.sector_size) << "mkfs.fat made another sector size";
    // Byte 13 is the number of sectors in a cluster: 8 * 512 gives the 4096 of fat12_4k_clusters.
    ASSERT_EQ(boot[13] * le16(boot, 11), c.cluster_size) << "mkfs.fat made another cluster size";
    if (c.kit_boot) {
        // The jump EB 58 lands at 2 + 0x58 = 90, which is where put_kit_boot_code places the code
        // after the parameter block.
        ASSERT_EQ(std::memcmp(boot.data(), "\xEB\x58\x90TARVOKEN", 11), 0);
    }

    mounted m(b.img.path(), fat_mount);
    ASSERT_EQ(m.status, FS_OK);
    EXPECT_STREQ(m.vol.kind, c.kind);
    // Taken right after the mount. The same figure after the walk and all the reads shows that
    // these worked with the memory obtained at mount.
    uint64_t at_mount = m.disk.allocated();
    EXPECT_LE(at_mount, 16 * KiB);

    fs_file root;
    ASSERT_EQ(m.vol.ops->root(&m.vol, &root), FS_OK);
    std::vector<std::string> lines, files;
    walk(&m.vol, "/", root, &lines, &files);
    EXPECT_EQ(lines, b.mdir_lines);
    // 11 single files, 7 in edges, 1 deep file and the 150 in many make 169.
    EXPECT_EQ(files.size(), 11u + 7u + 1u + many_entries);

    for (const std::string &path : files) {
        bytes got;
        ASSERT_EQ(read_path(&m.vol, path, &got), FS_OK) << path;
        bytes want = read_file(b.extracted + path);
        // Compared as a plain condition, because EXPECT_EQ would try to print both buffers when a
        // file of several megabytes differs.
        EXPECT_TRUE(got == want) << path << ": " << got.size() << " bytes, mcopy gives "
                                 << want.size();
    }
    EXPECT_EQ(m.disk.allocated(), at_mount) << "the reader allocated after mount";

    // The generic probe finds the same volume.
    image_disk again(b.img.path());
    fs_volume v{};
    ASSERT_EQ(fs_mount(&v, again.disk()), FS_OK);
    EXPECT_STREQ(v.kind, c.kind);
}

TEST_P(fat_images, finds_paths_by_either_name_and_any_ascii_case)
{
    built_image &b = built(GetParam());
    ASSERT_TRUE(b.ok);
    mounted m(b.img.path(), fat_mount);
    ASSERT_EQ(m.status, FS_OK);

    // A lookup is judged by comparing the file it finds with the one found under the exact name,
    // not by a fixed cluster number.
    struct lookup_case {
        const char *path;
        int status;
        const char *same_as; // the path it must name, "" for none
    };
    // The cases cover case folding limited to ASCII, the generated short name beside the long one,
    // "." and ".." within a path, ".." at the root staying at the root, a trailing slash on a
    // directory, and a file used as a directory, which is FS_E_NOTDIR and not FS_E_NOENT.
    const lookup_case cases[] = {
        {"/BOOT/LOADER/ENTRIES/A.CONF", FS_OK, "/boot/loader/entries/a.conf"},
        {"/boot/loader/entries/missing.conf", FS_E_NOENT, ""},
        {"/nowhere/a.conf", FS_E_NOENT, ""},
        {"/boot/loader/entries/a.conf/x", FS_E_NOTDIR, ""},
        {"/mixed case long name.TXT", FS_OK, "/Mixed Case Long Name.txt"},
        {"/MIXEDC~1.TXT", FS_OK, "/Mixed Case Long Name.txt"},
        {"/mixed case long name", FS_E_NOENT, ""},
        {"/üNïCöDé-файл.TXT", FS_OK, "/ünïcödé-файл.txt"},
        {"/Ünïcödé-файл.txt", FS_E_NOENT, ""}, // non-ASCII letters compare exactly
        {"/ÉtÉ.txt", FS_OK, "/ÉTÉ.TXT"},
        {"/été.txt", FS_E_NOENT, ""},
        {"/upper.C", FS_OK, "/UPPER.c"},
        {"/a/b/../b/c/./d/e/f/g/DEEP.TXT", FS_OK, "/a/b/c/d/e/f/g/deep.txt"},
        {"/many/ENTRY NUMBER 149 WITH A LONG NAME.TXT", FS_OK,
         "/many/entry number 149 with a long name.txt"},
        {"/empty.dat", FS_OK, "/empty.dat"},
        {"/a/..", FS_OK, "/"},
        {"/..", FS_OK, "/"},
        {"/a/b/c/..", FS_OK, "/a/b"},
        {"/boot/loader/", FS_OK, "/boot/loader"},
    };
    for (const lookup_case &lc : cases) {
        SCOPED_TRACE(lc.path);
        fs_file f, want;
        int r = fs_open(&m.vol, lc.path, &f);
        ASSERT_EQ(r, lc.status);
        // For a path that must fail, the status is the whole check; same_as is empty there and f
        // has not been filled.
        if (r != FS_OK)
            continue;
        ASSERT_EQ(fs_open(&m.vol, lc.same_as, &want), FS_OK);
        EXPECT_EQ(f.type, want.type);
        // Equal ids mean both paths lead to the same object, which equal size and type alone would
        // not show.
        EXPECT_EQ(f.id, want.id);
        EXPECT_EQ(f.size, want.size);
        if (f.type == FS_TYPE_DIR) {
            int s1, s2;
            std::vector<entry> a = list(&m.vol, f, &s1), bb = list(&m.vol, want, &s2);
            EXPECT_EQ(a.size(), bb.size());
            // A directory must be refused as such even when no bytes are asked for and no buffer
            // is given.
            EXPECT_EQ(fs_read_all(&m.vol, &f, nullptr, 0), FS_E_ISDIR);
        } else {
            bytes got;
            ASSERT_EQ(read_path(&m.vol, lc.path, &got), FS_OK);
            EXPECT_TRUE(got == read_file(b.extracted + lc.same_as));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(fat, fat_images, ::testing::ValuesIn(image_cases),
                         [](const ::testing::TestParamInfo<image_case> &i) {
                             // gtest accepts letters, digits and underscores in these names, which
                             // the labels keep to.
                             return std::string(i.param.label);
                         });

// ---- reading in long runs ----

TEST(fat_reader, reads_a_big_file_in_few_disk_reads)
{
    ASSERT_TRUE(require_tools({"mkfs.fat", "mcopy", "mshowfat"}));
    fat_image img;
    ASSERT_TRUE(img.make("-F 32 -s 8", 300 * MiB));
    // With 4 KiB clusters the 1234 extra bytes lie in a cluster of their own and end inside its
    // third sector, so both a partial cluster and a partial sector are read.
    const uint32_t size = 8 * MiB + 1234;
    bytes kernel = pattern(size, 77);
    std::string src = img.scratch("src");
    put(src, "boot/vmlinuz", kernel);
    ASSERT_TRUE(img.fill(src));
    // The limits on disk reads below hold for a file in one run. If mtools split the file, they
    // would fail without any fault in the reader.
    ASSERT_EQ(img.runs("/boot/vmlinuz").size(), 1u) << "mcopy did not write the file in one piece";

    mounted m(img.path(), fat_mount);
    ASSERT_EQ(m.status, FS_OK);
    fs_file f;
    ASSERT_EQ(fs_open(&m.vol, "/boot/vmlinuz", &f), FS_OK);
    // 16384 sectors for the 8 MiB and 3 for the 1234 bytes, 16387 in all.
    const uint64_t file_sectors = (size + 511) / 512;

    // In one piece: one read for the data, a few for the FAT (2050 entries
    // of 4 bytes), one for the partial last sector.
    bytes got(size);
    // The disk's counters run on from the mount and the open, so the cost of one read is the
    // difference from the values saved here.
    uint64_t calls = m.disk.read_calls(), sectors = m.disk.sectors_read();
    ASSERT_EQ(fs_read_all(&m.vol, &f, got.data(), size), static_cast<int32_t>(size));
    EXPECT_TRUE(got == kernel);
    EXPECT_LE(m.disk.read_calls() - calls, 6u);
    // The 2050 FAT entries take 8200 bytes, which touch at least 17 sectors. The allowance of 24
    // leaves room for these and little more, so reading data twice would exceed it.
    EXPECT_LE(m.disk.sectors_read() - sectors, file_sectors + 24);

    // In odd-sized pieces from the start: the chain is walked once, and a
    // sector shared by two pieces is read once.
    std::fill(got.begin(), got.end(), 0);
    calls = m.disk.read_calls();
    sectors = m.disk.sectors_read();
    // 65869 bytes is no multiple of 512, so nearly all borders between pieces fall inside a
    // sector. The file takes 128 pieces.
    const uint32_t piece = 64 * KiB + 333;
    uint32_t pieces = 0;
    for (uint32_t at = 0; at < size; at += piece, ++pieces) {
        int32_t n = m.vol.ops->read(&m.vol, &f, at, got.data() + at, piece);
        // The last piece starts at 127 * 65869 = 8365363 and asks for more than the 24479 bytes
        // left. The reader must stop at the file's end, since the buffer ends there too.
        ASSERT_EQ(n, static_cast<int32_t>(std::min(piece, size - at)));
    }
    EXPECT_TRUE(got == kernel);
    EXPECT_LE(m.disk.read_calls() - calls, 2 * pieces + 6);
    // One extra sector a piece is allowed for, besides the file's own sectors and the FAT.
    EXPECT_LE(m.disk.sectors_read() - sectors, file_sectors + pieces + 24);

    // Backwards, across a cluster edge, past the end.
    bytes tail(100);
    // The position jumps back from the end of the file here and again in the next read, so the
    // reader cannot just continue from the place in the chain it reached last.
    ASSERT_EQ(m.vol.ops->read(&m.vol, &f, size - 50, tail.data(), 100), 50);
    EXPECT_EQ(std::memcmp(tail.data(), kernel.data() + size - 50, 50), 0);
    // Starts at 4086 and ends at 4186, so the bytes come from the first and the second cluster.
    ASSERT_EQ(m.vol.ops->read(&m.vol, &f, 4096 - 10, tail.data(), 100), 100);
    EXPECT_EQ(std::memcmp(tail.data(), kernel.data() + 4096 - 10, 100), 0);
    // Reading exactly at the end gives 0 bytes and no error.
    EXPECT_EQ(m.vol.ops->read(&m.vol, &f, size, tail.data(), 100), 0);
}

TEST(fat_reader, reads_a_fragmented_file_one_read_a_run)
{
    ASSERT_TRUE(require_tools({"mkfs.fat", "mcopy", "mdel", "mdir", "mshowfat"}));
    fat_image img;
    // Two sectors make a cluster of 1024 bytes, so the 1000-byte files below take one cluster
    // each.
    ASSERT_TRUE(img.make("-F 16 -s 2", 16 * MiB));
    // 300 one-cluster files, every other one deleted, then a file of 200
    // clusters: mtools fills the holes first.
    std::string src = img.scratch("small");
    for (int i = 0; i < 300; ++i)
        put(src, "holes/f" + std::to_string(i), pattern(1000, i));
    ASSERT_TRUE(img.fill(src));
    std::string doomed;
    // The odd numbers from 1 to 299 are 150 files. Deleting them leaves 150 holes of one cluster,
    // each between files that stay.
    for (int i = 1; i < 300; i += 2)
        doomed += " ::/holes/f" + std::to_string(i);
    ASSERT_TRUE(img.mtool("mdel", doomed));
    // 7 bytes short of 200 clusters: the file still needs all 200, but its last sector is partial.
    // With 150 holes to fill, the rest goes elsewhere.
    const uint32_t size = 200 * 1024 - 7;
    bytes data = pattern(size, 5);
    std::string src2 = img.scratch("big");
    put(src2, "frag.bin", data);
    ASSERT_TRUE(img.fill(src2));
    size_t runs = img.runs("/frag.bin").size();
    // A weaker demand than the expected number of holes, since the exact placement is up to
    // mtools. Without real fragmentation the limit on reads would prove nothing.
    ASSERT_GE(runs, 50u) << "mtools did not fragment the file";

    mounted m(img.path(), fat_mount);
    ASSERT_EQ(m.status, FS_OK);
    EXPECT_STREQ(m.vol.kind, "fat16");
    fs_file f;
    ASSERT_EQ(fs_open(&m.vol, "/frag.bin", &f), FS_OK);
    bytes got(size);
    uint64_t calls = m.disk.read_calls();
    ASSERT_EQ(fs_read_all(&m.vol, &f, got.data(), size), static_cast<int32_t>(size));
    EXPECT_TRUE(got == data);
    // One read for each run and four for everything else, so fetching the FAT anew for each run
    // would fail.
    EXPECT_LE(m.disk.read_calls() - calls, runs + 4);

    // In pieces that end inside runs and inside sectors.
    std::fill(got.begin(), got.end(), 0);
    // 3001 is two clusters and 953 bytes, so the borders move through clusters and sectors. The
    // 69th and last piece starts at 204068 and returns 725 bytes.
    for (uint32_t at = 0; at < size; at += 3001)
        ASSERT_EQ(m.vol.ops->read(&m.vol, &f, at, got.data() + at, 3001),
                  static_cast<int32_t>(std::min(3001u, size - at)));
    EXPECT_TRUE(got == data);

    // Deleted entries are not listed.
    std::string listing;
    ASSERT_TRUE(img.mtool("mdir", "-/ -b ::", &listing));
    fs_file root;
    ASSERT_EQ(m.vol.ops->root(&m.vol, &root), FS_OK);
    std::vector<std::string> lines, files;
    walk(&m.vol, "/", root, &lines, &files);
    EXPECT_EQ(lines, lines_of(listing));
    // The 150 small files that were kept and frag.bin.
    EXPECT_EQ(files.size(), 151u);
}

// ---- other file systems ----

TEST(fat_reader, other_file_systems_are_not_fat)
{
    struct foreign_case {
        const char *label;
        const char *mkfs; // "" for none
        bool kit_boot_sector;
    };
    const foreign_case cases[] = {
        {"ext4", "mkfs.ext4 -q -F", false},
        // The kit's whole boot sector, as its installer writes it on ext:
        // a signature, sector size and size but no FAT parameter block.
        {"ext4 with the kit's boot sector", "mkfs.ext4 -q -F", true},
        {"ntfs", "mkfs.ntfs -q -F -Q", false},
        {"blank", "", false},
    };
    ASSERT_TRUE(require_tools({"mkfs.ext4", "mkfs.ntfs"}));
    for (const foreign_case &fc : cases) {
        SCOPED_TRACE(fc.label);
        scratch_dir dir;
        std::string img = dir.path() + "/foreign.img";
        // Filled with zeros by truncate, so the blank case needs no further step.
        ASSERT_EQ(run_command("truncate -s 16M " + shell_quote(img)), 0);
        std::string out;
        if (*fc.mkfs) {
            ASSERT_EQ(run_command(std::string(fc.mkfs) + " " + shell_quote(img), &out), 0) << out;
        }
        if (fc.kit_boot_sector) {
            bytes raw = read_file(img);
            // Copies the whole sector including the signature, then sets the sector size and the
            // sector count, 16 MiB / 512 = 32768. A mount check that stopped at these fields would
            // take the image for FAT.
            std::memcpy(raw.data(), boot_sector_template, 512);
            set_le(raw, 11, 512, 2);
            set_le(raw, 32, 16 * MiB / 512, 4);
            ASSERT_TRUE(write_file(img, raw.data(), raw.size()));
        }
        mounted m(img, fat_mount);
        // The answer must be "not this file system" and not "damaged". An NTFS boot sector also
        // has the signature and a sector size, but no reserved sectors and no FATs.
        EXPECT_EQ(m.status, FS_E_NOFS);
    }
}

// ---- damaged images ----

// A small image of each FAT width with a known layout, and the places in
// it that the damage cases change.
struct damage_site {
    // The whole image. Cases edit this buffer and never the file it came from, so all offsets
    // below count from its start.
    bytes raw;
    // bits is the entry width, 12, 16 or 32, and selects how the accessors below address the
    // table.
    uint32_t bits = 0, fat = 0;           // byte offset of the first FAT
    std::vector<uint32_t> data_chain;     // clusters of /data.bin
    uint32_t dir_cluster = 0;             // first cluster of /dir
    size_t data_entry = 0, dir_entry = 0; // byte offsets of their short entries
    size_t long_entry = 0;                // the short entry of /long file name.txt

    uint32_t fat_get(uint32_t c) const
    {
        // Two 12-bit entries share three bytes, so entry c starts at byte c + c / 2. Entry 4 is
        // the low 12 bits at byte 6; entry 5 is the high 12 bits at byte 7.
        if (bits == 12) {
            uint32_t v = le16(raw, fat + c + c / 2);
            return c & 1 ? v >> 4 : v & 0xFFF;
        }
        return bits == 16 ? le16(raw, fat + 2 * c) : le32(raw, fat + 4 * c);
    }
    void fat_set(uint32_t c, uint32_t v)
    {
        if (bits == 12) {
            // The 16 bits read here also hold four bits of the neighbouring entry, which are put
            // back: the low four for an odd cluster, the high four for an even one. For this width
            // v must fit in 12 bits. The change goes to the first FAT alone; the other copy keeps
            // the old value.
            uint32_t at = fat + c + c / 2, old = le16(raw, at);
            set_le(raw, at, c & 1 ? (old & 0x000F) | v << 4 : (old & 0xF000) | v, 2);
        } else {
            set_le(raw, fat + (bits / 8) * c, v, bits / 8);
        }
    }
};

size_t find_entry(const bytes &raw, const char *short_name)
{
    // Directory entries are aligned to 32 bytes, so this step cannot miss one. The name is
    // compared in its stored form, 8 + 3 characters padded with spaces and without the dot.
    for (size_t at = 0; at + 32 <= raw.size(); at += 32)
        if (std::memcmp(raw.data() + at, short_name, 11) == 0)
            return at;
    // Offset 0 lies in the boot sector, where no directory entry can be, so 0 serves as "not
    // found".
    return 0;
}

// 20 KiB take 10 clusters of 2 KiB or 40 of 512 bytes, enough for the chain indexes up to 4 that
// the cases use.
const bytes damage_data = pattern(20 * KiB, 9);

bool make_damage_site(fat_image &img, const char *mkfs, uint64_t size, uint32_t bits,
                      damage_site *s)
{
    std::string src = img.scratch("src");
    put(src, "data.bin", damage_data);
    put(src, "dir/inner.txt", text("inner\n"));
    put(src, "long file name.txt", text("long\n"));
    // The two X are placeholders for the surrogate pair that the long-name test writes over them.
    put(src, "Sur-XX.txt", text("surrogates\n"));
    if (!img.make(mkfs, size) || !img.fill(src))
        return false;
    // Turns the runs into one number a cluster, in file order: {5, 7} becomes 5, 6, 7. The cases
    // can then pick a link by its position in the file.
    for (auto [first, last] : img.runs("/data.bin"))
        for (uint32_t c = first; c <= last; ++c)
            s->data_chain.push_back(c);
    auto dir_runs = img.runs("/dir");
    s->raw = img.read();
    s->bits = bits;
    // The FAT follows the reserved sectors, so their count at byte 14 times the sector size is its
    // offset. 32 reserved sectors of 512 bytes give 16384.
    s->fat = le16(s->raw, 14) * le16(s->raw, 11);
    s->data_entry = find_entry(s->raw, "DATA    BIN");
    s->dir_entry = find_entry(s->raw, "DIR        ");
    // The short name mtools makes for "long file name.txt". The long-name entries of the file lie
    // directly before this one.
    s->long_entry = find_entry(s->raw, "LONGFI~1TXT");
    // Stops here if an entry or a chain was not found. The cases write at these offsets without a
    // check, and an offset of 0 would make them change the boot sector.
    if (dir_runs.empty() || s->data_chain.empty() || !s->data_entry || !s->dir_entry ||
        !s->long_entry) {
        ADD_FAILURE() << "unexpected layout of the " << bits << "-bit image";
        return false;
    }
    s->dir_cluster = dir_runs[0].first;
    return true;
}

// The step at which the damage has to be reported. The steps before it must still succeed, so an
// error that comes too early fails the case as well.
enum stage { AT_MOUNT, AT_OPEN, AT_READ };

struct damage_case {
    const char *label;
    uint32_t bits;
    // Works on a copy of the site, so the cases do not affect each other.
    std::function<void(damage_site &)> edit;
    const char *path;
    stage at;
    int status; // FS_OK: the file still reads whole and right
};

uint32_t last(const std::vector<uint32_t> &v) { return v.back(); }

// In the edits, offsets 20 and 26 of a short entry are the high and low half of the first cluster
// and 28 is the size. Small offsets into raw are fields of the boot sector's parameter block. With
// the first, a high half of 0x0100 adds 16777216 to the cluster number, far beyond a 64 MiB
// volume.
const damage_case damage_cases[] = {
    // Cluster chains.
    {"loop back to the start", 16,
     [](damage_site &s) { s.fat_set(last(s.data_chain), s.data_chain[0]); }, "/data.bin", AT_READ,
     FS_E_CORRUPT},
    {"loop within the file", 16,
     [](damage_site &s) { s.fat_set(s.data_chain[3], s.data_chain[1]); }, "/data.bin", AT_READ,
     FS_E_CORRUPT},
    {"12-bit loop", 12, [](damage_site &s) { s.fat_set(last(s.data_chain), s.data_chain[1]); },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    {"12-bit free cluster", 12, [](damage_site &s) { s.fat_set(s.data_chain[2], 0); }, "/data.bin",
     AT_READ, FS_E_CORRUPT},
    {"cluster beyond the volume", 16, [](damage_site &s) { s.fat_set(s.data_chain[0], 0xFFF0); },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    {"free cluster", 16, [](damage_site &s) { s.fat_set(s.data_chain[4], 0); }, "/data.bin",
     AT_READ, FS_E_CORRUPT},
    {"bad cluster", 16, [](damage_site &s) { s.fat_set(s.data_chain[0], 0xFFF7); }, "/data.bin",
     AT_READ, FS_E_CORRUPT},
    {"reserved value", 16, [](damage_site &s) { s.fat_set(s.data_chain[0], 1); }, "/data.bin",
     AT_READ, FS_E_CORRUPT},
    {"chain shorter than the size", 16, [](damage_site &s) { s.fat_set(s.data_chain[4], 0xFFFF); },
     "/data.bin", AT_READ, FS_E_CORRUPT},
    {"32-bit cluster beyond the volume", 32,
     [](damage_site &s) { s.fat_set(s.data_chain[2], 0x0FFFFFF0); }, "/data.bin", AT_READ,
     FS_E_CORRUPT},
    {"32-bit entries with their top bits set", 32,
     [](damage_site &s) {
         // FAT32 uses 28 bits of an entry, and the top four are reserved. The reader has to mask
         // them: 0xF0000005 still means cluster 5.
         for (uint32_t c : s.data_chain)
             s.fat_set(c, s.fat_get(c) | 0xF0000000);
     },
     "/data.bin", AT_READ, FS_OK},
    // Directory entries.
    {"first cluster beyond the volume", 16,
     [](damage_site &s) { set_le(s.raw, s.data_entry + 26, 0xFFF0, 2); }, "/data.bin", AT_OPEN,
     FS_E_CORRUPT},
    {"32-bit first cluster beyond the volume", 32,
     [](damage_site &s) { set_le(s.raw, s.data_entry + 20, 0x0100, 2); }, "/data.bin", AT_OPEN,
     FS_E_CORRUPT},
    {"size without clusters", 16, [](damage_site &s) { set_le(s.raw, s.data_entry + 26, 0, 2); },
     "/data.bin", AT_OPEN, FS_E_CORRUPT},
    {"size beyond the chain", 16,
     [](damage_site &s) { set_le(s.raw, s.data_entry + 28, 30 * KiB, 4); }, "/data.bin", AT_READ,
     FS_E_CORRUPT},
    {"size beyond the volume", 16,
     [](damage_site &s) { set_le(s.raw, s.data_entry + 28, 0xFFFFFFFF, 4); }, "/data.bin", AT_READ,
     FS_E_CORRUPT},
    {"directory without clusters", 16,
     [](damage_site &s) { set_le(s.raw, s.dir_entry + 26, 0, 2); }, "/dir/inner.txt", AT_OPEN,
     FS_E_CORRUPT},
    {"directory chain loop", 16, [](damage_site &s) { s.fat_set(s.dir_cluster, s.dir_cluster); },
     "/dir/inner.txt", AT_OPEN, FS_E_CORRUPT},
    {"directory chain beyond the volume", 32,
     [](damage_site &s) { s.fat_set(s.dir_cluster, 0x0FFFFFF0); }, "/dir/inner.txt", AT_OPEN,
     FS_E_CORRUPT},
    // The parameter block.
    {"no signature", 16, [](damage_site &s) { s.raw[510] = 0; }, "", AT_MOUNT, FS_E_NOFS},
    {"sector size 1000", 16, [](damage_site &s) { set_le(s.raw, 11, 1000, 2); }, "", AT_MOUNT,
     FS_E_NOFS},
    {"sector size 8192", 16, [](damage_site &s) { set_le(s.raw, 11, 8192, 2); }, "", AT_MOUNT,
     FS_E_NOFS},
    {"3 sectors a cluster", 16, [](damage_site &s) { s.raw[13] = 3; }, "", AT_MOUNT, FS_E_NOFS},
    {"no reserved sectors", 16, [](damage_site &s) { set_le(s.raw, 14, 0, 2); }, "", AT_MOUNT,
     FS_E_NOFS},
    {"no FATs", 16, [](damage_site &s) { s.raw[16] = 0; }, "", AT_MOUNT, FS_E_NOFS},
    {"unknown media", 16, [](damage_site &s) { s.raw[21] = 0x12; }, "", AT_MOUNT, FS_E_NOFS},
    {"no total size", 16,
     [](damage_site &s) {
         // Both totals are cleared, the 16-bit and the 32-bit one. With just one of them gone the
         // other could still give a size.
         set_le(s.raw, 19, 0, 2);
         set_le(s.raw, 32, 0, 4);
     },
     "", AT_MOUNT, FS_E_NOFS},
    {"volume smaller than its FATs", 16,
     [](damage_site &s) {
         // 40 sectors are too few even for one FAT: about 16000 clusters with two bytes each need
         // roughly 64 sectors.
         set_le(s.raw, 19, 40, 2);
         set_le(s.raw, 32, 0, 4);
     },
     "", AT_MOUNT, FS_E_CORRUPT},
    {"FAT too small for the clusters", 16, [](damage_site &s) { set_le(s.raw, 22, 2, 2); }, "",
     AT_MOUNT, FS_E_CORRUPT},
    {"16-bit FAT without a root directory", 16, [](damage_site &s) { set_le(s.raw, 17, 0, 2); }, "",
     AT_MOUNT, FS_E_CORRUPT},
    {"32-bit FAT with a fixed root directory", 32,
     [](damage_site &s) { set_le(s.raw, 17, 512, 2); }, "", AT_MOUNT, FS_E_CORRUPT},
    {"root cluster beyond the volume", 32, [](damage_site &s) { set_le(s.raw, 44, 0x0FFFFF00, 4); },
     "", AT_MOUNT, FS_E_CORRUPT},
    {"root chain loop", 32, [](damage_site &s) { s.fat_set(le32(s.raw, 44), le32(s.raw, 44)); }, "",
     AT_MOUNT, FS_E_CORRUPT},
    {"later FAT32 version", 32, [](damage_site &s) { set_le(s.raw, 42, 1, 2); }, "", AT_MOUNT,
     FS_E_UNSUPPORTED},
    {"active FAT out of range", 32, [](damage_site &s) { set_le(s.raw, 40, 0x85, 2); }, "",
     AT_MOUNT, FS_E_CORRUPT},
    // Mirroring off: only the second FAT is in use, the first is garbage.
    {"second FAT active", 32,
     [](damage_site &s) {
         // Bit 7 turns mirroring off and the low four bits name the FAT in use, so 0x81 selects
         // the second one. The 0x85 of the case before asks for a sixth.
         set_le(s.raw, 40, 0x81, 2);
         // Overwrites the first FAT over its whole length, taken from the 32-bit count at byte 36.
         // The file can then be read through the second FAT alone.
         std::memset(s.raw.data() + s.fat, 0x5A, 512 * le32(s.raw, 36));
     },
     "/dir/inner.txt", AT_READ, FS_OK},
    {"kit's boot code", 32, [](damage_site &s) { put_kit_boot_code(s.raw); }, "/data.bin", AT_READ,
     FS_OK},
};

TEST(fat_reader, damaged_images_give_errors)
{
    ASSERT_TRUE(require_tools({"mkfs.fat", "mcopy", "mshowfat"}));
    std::map<uint32_t, damage_site> sites;
    fat_image img12, img16, img32;
    ASSERT_TRUE(make_damage_site(img12, "-F 12", 1440 * KiB, 12, &sites[12]));
    ASSERT_TRUE(make_damage_site(img16, "-F 16 -s 4", 32 * MiB, 16, &sites[16]));
    ASSERT_TRUE(make_damage_site(img32, "-F 32 -s 1", 64 * MiB, 32, &sites[32]));
    const std::string path = img16.scratch("damaged.img");
    for (const damage_case &dc : damage_cases) {
        SCOPED_TRACE(dc.label);
        // A fresh copy of the intact image for each case; sites stays unchanged.
        damage_site s = sites.at(dc.bits);
        dc.edit(s);
        ASSERT_TRUE(write_file(path, s.raw.data(), s.raw.size()));
        mounted m(path, fat_mount);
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
        // The size comes from the damaged entry and may be almost 4 GiB, so the buffer is capped.
        // 64 KiB is still more than the 20 KiB chain, so a read with a false size has to run into
        // the chain's end.
        bytes got(static_cast<size_t>(std::min<uint64_t>(f.size, 64 * KiB)));
        int32_t n = fs_read_all(&m.vol, &f, got.data(), static_cast<uint32_t>(got.size()));
        if (dc.status != FS_OK) {
            EXPECT_EQ(n, dc.status);
            continue;
        }
        // Reached by the cases in which the reader must cope with the change. Their files are
        // below the cap, so the whole content is compared.
        ASSERT_EQ(n, static_cast<int32_t>(f.size));
        bytes want = std::string(dc.path) == "/data.bin" ? damage_data : text("inner\n");
        EXPECT_TRUE(got == want);
    }
}

// Everything reachable on an image: listed and read, with bounds of its
// own, since a damaged directory may name one of its ancestors.
void explore(fs_volume *v, const fs_file &dir, int depth, int *budget)
{
    int status;
    std::vector<entry> entries = list(v, dir, &status);
    // The error codes are negative, with FS_E_IO nearest to zero. Anything outside this range is
    // not a result the reader may give.
    EXPECT_TRUE(status == 0 || (status <= FS_E_IO && status >= FS_E_NAMETOOLONG)) << status;
    for (const entry &e : entries) {
        fs_file f;
        // The budget is shared by the whole walk and counts entries over all levels. Together with
        // the depth limit it ends the walk when directories contain each other. A lookup may fail
        // here, since the entry itself can be damaged.
        if (--*budget < 0 ||
            v->ops->lookup(v, &dir, e.name.data(), static_cast<uint32_t>(e.name.size()), &f) < 0)
            continue;
        if (f.type == FS_TYPE_DIR) {
            if (depth < 6)
                explore(v, f, depth + 1, budget);
            continue;
        }
        bytes data(static_cast<size_t>(std::min<uint64_t>(f.size, 256 * KiB)));
        int32_t n = fs_read_all(v, &f, data.data(), static_cast<uint32_t>(data.size()));
        // Either the full amount or FS_E_CORRUPT. A short count without an error would mean that
        // the reader hid the damage.
        EXPECT_TRUE(n == static_cast<int32_t>(data.size()) || n == FS_E_CORRUPT) << n;
    }
}

// An image in memory, for many variants of one image in a row.
TEST(fat_reader, random_damage_never_crashes)
{
    ASSERT_TRUE(require_tools({"mkfs.fat", "mcopy", "mshowfat"}));
    std::map<uint32_t, damage_site> sites;
    fat_image img12, img16, img32;
    ASSERT_TRUE(make_damage_site(img12, "-F 12", 1440 * KiB, 12, &sites[12]));
    ASSERT_TRUE(make_damage_site(img16, "-F 16 -s 1", 8 * MiB, 16, &sites[16]));
    ASSERT_TRUE(make_damage_site(img32, "-F 32 -s 1", 40 * MiB, 32, &sites[32]));
    // A fixed start value makes the damage the same in every run, so a round number from a failure
    // message can be repeated. It must not be 0, because the generator would then give 0 for ever.
    uint32_t x = 12345;
    auto random = [&x](uint32_t n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x % n;
    };
    int mounted = 0;
    for (int round = 0; round < 3000; ++round) {
        // The rounds take the three widths in turn, 1000 each.
        damage_site &site = sites.at(round % 3 == 0 ? 12 : round % 3 == 1 ? 16 : 32);
        bytes &raw = site.raw; // changed in place and put back, it is big
        // The boot sector, the FAT and the directories up to a little past
        // the first data clusters (where the FAT32 root lies).
        uint32_t bps = le16(raw, 11), fats = raw[16];
        // The 16-bit size at byte 22 is 0 on FAT32, where the 32-bit field at byte 36 counts.
        uint32_t fat_size = le16(raw, 22) ? le16(raw, 22) : le32(raw, 36);
        // The end of the third area: the start of the data clusters, after the reserved sectors,
        // the FATs and the fixed root directory, plus 16 KiB. The area reaches 24 KiB back from
        // there and so also covers the last 8 KiB before the clusters.
        uint32_t data = (le16(raw, 14) + fats * fat_size) * bps + le16(raw, 17) * 32 + 16 * 1024;
        const uint32_t areas[3][2] = {
            {11, 90}, {site.fat, site.fat + 2048}, {data - 24 * 1024, data}};
        std::vector<std::pair<uint32_t, unsigned char>> undo;
        // One to eight bytes change in a round, each in an area chosen anew.
        for (int i = 1 + random(8); i > 0; --i) {
            const uint32_t *area = areas[random(3)];
            uint32_t at = area[0] + random(area[1] - area[0]);
            undo.emplace_back(at, raw[at]);
            raw[at] = static_cast<unsigned char>(random(256));
        }
        SCOPED_TRACE("round " + std::to_string(round));
        memory_disk d(raw);
        fs_volume v{};
        if (fat_mount(&v, d.disk()) == FS_OK) {
            ++mounted;
            fs_file root;
            ASSERT_EQ(v.ops->root(&v, &root), FS_OK);
            int budget = 2000;
            explore(&v, root, 0, &budget);
        }
        // Undone in reverse, because a byte may be hit twice. If 5 became 9 and then 3, the list
        // holds 5 and 9, and writing 9 first and 5 last restores the original.
        for (auto it = undo.rbegin(); it != undo.rend(); ++it)
            raw[it->first] = it->second;
    }
    // Images that fail at mount never reach explore(), so more than half of the 3000 rounds have
    // to get past it.
    EXPECT_GT(mounted, 1500) << "too few damaged images get past the mount to test the rest";
}

// ---- long names as they stand on the disk ----

TEST(fat_reader, long_names_that_break_the_rules)
{
    ASSERT_TRUE(require_tools({"mkfs.fat", "mcopy", "mshowfat"}));
    fat_image img;
    damage_site site;
    ASSERT_TRUE(make_damage_site(img, "-F 16 -s 4", 32 * MiB, 16, &site));
    const std::string path = img.scratch("edited.img");

    struct name_case {
        const char *label;
        std::function<void(damage_site &)> edit;
        const char *listed;    // the name readdir gives for the edited file
        const char *not_found; // a name that must not be found
    };
    const name_case cases[] = {
        // "XX" of "Sur-XX.txt" becomes U+1F600 as a UTF-16 surrogate pair.
        {"surrogate pair",
         [](damage_site &s) {
             size_t sfn = find_entry(s.raw, "SUR-XX  TXT");
             ASSERT_GE(sfn, 32u);
             // The long-name entry lies directly before the short one, 32 bytes earlier.
             size_t lfn = sfn - 32;
             // 0x41 is part 1 with the flag 0x40 for the last part, so the name fits in one entry
             // and the offsets below are right.
             ASSERT_EQ(s.raw[lfn], 0x41);
             // The first five characters start at byte 1 and the next ones at byte 14, so the two
             // X are at 1 + 2 * 4 = 9 and at 14. 0xD83D and 0xDE00 combine to 0x10000 + (0x3D <<
             // 10) + 0x200 = 0x1F600. The checksum covers the short name alone and still matches.
             set_le(s.raw, lfn + 9, 0xD83D, 2);
             set_le(s.raw, lfn + 14, 0xDE00, 2);
         },
         "Sur-\xF0\x9F\x98\x80.txt", "Sur-\xED\xA0\xBD\xED\xB8\x80.txt"},
        // A long name whose checksum is not its short name's is an orphan.
        {"checksum mismatch", [](damage_site &s) { s.raw[s.long_entry - 32 + 13] ^= 0x55; },
         "LONGFI~1.TXT", "long file name.txt"},
        // An orphan's last part, without the part that starts the name.
        {"first part missing",
         [](damage_site &s) {
             size_t lfn = s.long_entry - 64; // "long file name.txt" has two parts
             // 0x42 is part 2 with the flag for the last part. Parts are stored in reverse, so it
             // lies 64 bytes before the short entry. 0xE5 marks it as deleted, which leaves the
             // other part incomplete, and the short name has to be used instead.
             ASSERT_EQ(s.raw[lfn], 0x42);
             s.raw[lfn] = 0xE5;
         },
         "LONGFI~1.TXT", "long file name.txt"},
    };
    for (const name_case &nc : cases) {
        SCOPED_TRACE(nc.label);
        damage_site s = site;
        nc.edit(s);
        ASSERT_TRUE(write_file(path, s.raw.data(), s.raw.size()));
        mounted m(path, fat_mount);
        ASSERT_EQ(m.status, FS_OK);
        fs_file root, f;
        ASSERT_EQ(m.vol.ops->root(&m.vol, &root), FS_OK);
        int status;
        std::vector<entry> entries = list(&m.vol, root, &status);
        ASSERT_EQ(status, 0);
        bool listed = false;
        for (const entry &e : entries)
            listed = listed || e.name == nc.listed;
        EXPECT_TRUE(listed) << nc.listed;
        // data.bin, dir, the file with the edited name and the one left alone. An orphaned long
        // name must neither hide its file nor add an entry.
        EXPECT_EQ(entries.size(), 4u);
        // The name readdir gives has to open the file too, and the name that was broken must not.
        EXPECT_EQ(fs_open(&m.vol, (std::string("/") + nc.listed).c_str(), &f), FS_OK);
        EXPECT_EQ(fs_open(&m.vol, (std::string("/") + nc.not_found).c_str(), &f), FS_E_NOENT);
    }
}

TEST(fat_reader, readdir_stops_when_told)
{
    ASSERT_TRUE(require_tools({"mkfs.fat", "mcopy", "mshowfat"}));
    fat_image img;
    damage_site site;
    ASSERT_TRUE(make_damage_site(img, "-F 12", 1440 * KiB, 12, &site));
    mounted m(img.path(), fat_mount);
    ASSERT_EQ(m.status, FS_OK);
    fs_file root, file;
    ASSERT_EQ(m.vol.ops->root(&m.vol, &root), FS_OK);
    int calls = 0;
    EXPECT_EQ(m.vol.ops->readdir(
                  &m.vol, &root,
                  [](void *ctx, const char *, uint32_t, int) {
                      // The callback asks to stop at the second entry. readdir must pass its value
                      // on unchanged and make no further call; the root has four entries, so there
                      // would be more to list.
                      return ++*static_cast<int *>(ctx) == 2 ? 7 : 0;
                  },
                  &calls),
              7);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(fs_open(&m.vol, "/data.bin", &file), FS_OK);
    // The type is checked before anything is listed, so the null callback is never reached.
    EXPECT_EQ(m.vol.ops->readdir(&m.vol, &file, nullptr, nullptr), FS_E_NOTDIR);
}

} // namespace
