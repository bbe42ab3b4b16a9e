// The ext reader's tests: images made by the real mkfs tools, the reference
// answers that debugfs gives for them, and the reader run over an image file.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/image_disk.h"

struct dir_entry {
    std::string name;
    int type;
    bool operator==(const dir_entry &) const = default;
};
void PrintTo(const dir_entry &e, std::ostream *os);

// The reader mounted on an image file.
class ext_volume {
public:
    explicit ext_volume(const std::string &image);
    int mount_result() const { return result_; }
    fs_volume *get() { return &v_; }
    image_disk &disk() { return disk_; }

    // fs_open: follows symbolic links, the last component too.
    int open(const std::string &path, fs_file *out);
    // Opens the parent and looks the last component up, so that a symbolic
    // link is opened itself.
    int open_link(const std::string &path, fs_file *out);
    // The whole of f in one read call; FS_OK or the error.
    int read(const fs_file &f, std::vector<unsigned char> *out);
    int list(const fs_file &dir, std::vector<dir_entry> *out);

private:
    image_disk disk_;
    fs_volume v_{};
    int result_ = FS_E_IO;
};

// Bytes of a fixed pseudo-random pattern.
std::vector<unsigned char> pattern(size_t size, uint32_t seed);

// Writes the reference tree that the mkfs -d images are made from: files of
// sizes around the block sizes and inode limits, a few MB files, a sparse
// file, deep and wide directories, odd names, symbolic links of every kind,
// a FIFO and an empty directory.
void make_tree(const std::string &root);
// The 4 MiB file of make_tree that the read-count checks use.
constexpr uint32_t KERNEL_SIZE = 4u << 20;

// "MKFS -q -F -d SRC IMAGE SIZE" (SRC empty: no -d); false after a failure.
bool make_image(const std::string &mkfs, const std::string &src, const std::string &image,
                const std::string &size);

// debugfs -R REQUEST IMAGE; standard output only.
std::string debugfs(const std::string &image, const std::string &request);
// debugfs cat: a file's bytes.
std::vector<unsigned char> debugfs_cat(const std::string &image, const std::string &path);
// A path quoted for a debugfs command line.
std::string debugfs_path(const std::string &path);
// ls -p of each directory, in one debugfs run; "." and ".." left out.
std::map<std::string, std::vector<dir_entry>> debugfs_lists(const std::string &image,
                                                            const std::vector<std::string> &dirs);
// rdump of the whole tree into dir.
bool debugfs_dump(const std::string &image, const std::string &dir);
// Byte offset of a file's inode in the image (debugfs imap).
uint64_t inode_offset(const std::string &image, const std::string &path);
// Block size, from the superblock.
uint32_t block_size(const std::string &image);

// One line of debugfs "ex": level and depth, logical range, physical start
// (the child node for index entries), whether it is unwritten.
struct extent_line {
    int level = 0, depth = 0;
    uint64_t first = 0, last = 0, physical = 0;
    bool unwritten = false;
};
std::vector<extent_line> extent_lines(const std::string &image, const std::string &path);
// The file's data blocks (debugfs blocks).
std::vector<uint64_t> data_blocks(const std::string &image, const std::string &path);

// Extents of a file on a mounted file system, from filefrag.
int filefrag_extents(const std::string &path);

// Overwrites bytes of an image file.
bool patch_image(const std::string &image, uint64_t offset,
                 const std::vector<unsigned char> &bytes);
std::vector<unsigned char> le32_bytes(uint32_t v);
std::vector<unsigned char> le16_bytes(uint16_t v);

// Checks every file, link and directory listing of the image through the
// reader against debugfs (EXPECT failures name the path): a dump of the
// tree, and ls in disk order.
void expect_same_as_debugfs(ext_volume &vol, const std::string &image);
// The same against the kernel, with the image mounted at mount_point;
// listings compared as sets (the kernel lists hashed directories in hash
// order).
void expect_same_as_mounted(ext_volume &vol, const std::string &mount_point);
