// One boot-time reader (FUZZ_MOUNT: ext_mount, fat_mount, btrfs_mount or
// ntfs_mount) over a disk image: mount, list every directory, look every
// name up, read every file and follow every link, as the loader may. Only
// the readers' own checks stand between the input and memory; a walk that
// takes too long is a hang (libFuzzer's -timeout).
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_image.h"

namespace {

enum { DEPTH = 6, NAMES = 64, READ_MAX = 1 << 20 };

struct walker {
    fs_volume *v = nullptr;
    std::string names[NAMES];
    int count = 0;
};

int collect(void *ctx, const char *name, uint32_t len, int type)
{
    auto *w = static_cast<walker *>(ctx);
    (void)type;
    // Damaged directories may hold empty names and names with a '/': the
    // readers list them as they are (no path can name them).
    if (len == 0 || std::memchr(name, '/', len))
        return 0;
    if (w->count == NAMES)
        return 1;
    w->names[w->count++].assign(name, len);
    return 0;
}

void read_file(fs_volume *v, const fs_file &f)
{
    static unsigned char buf[READ_MAX];
    // The start, a piece across the first block ends, and the whole.
    v->ops->read(v, &f, 0, buf, 100);
    v->ops->read(v, &f, 4000, buf, 9000);
    fs_read_all(v, &f, buf, READ_MAX);
}

void walk(fs_volume *v, const std::string &path, const fs_file &dir, int depth)
{
    walker w;
    w.v = v;
    v->ops->readdir(v, &dir, collect, &w);
    fs_file f;
    v->ops->lookup(v, &dir, "missing.conf", 12, &f);
    v->ops->lookup(v, &dir, "..", 2, &f);
    for (int i = 0; i < w.count; ++i) {
        const std::string &name = w.names[i];
        if (v->ops->lookup(v, &dir, name.data(), uint32_t(name.size()), &f) < 0)
            continue;
        const std::string full = path + "/" + name;
        if (f.type == FS_TYPE_DIR && depth < DEPTH && name != "." && name != "..")
            walk(v, full, f, depth + 1);
        else if (f.type == FS_TYPE_FILE)
            read_file(v, f);
        else if (f.type == FS_TYPE_SYMLINK && fs_open(v, full.c_str(), &f) == FS_OK &&
                 f.type == FS_TYPE_FILE)
            read_file(v, f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_image::sparse image;
    if (!fuzz_image::decode(data, size, &image))
        return 0;
    fuzz_image::fuzz_disk disk(image);
    fs_volume v{};
    if (FUZZ_MOUNT(&v, disk.disk()) != FS_OK)
        return 0;
    fs_file root, f;
    if (v.ops->root(&v, &root) == FS_OK)
        walk(&v, "", root, 0);
    fs_open(&v, "/loader/entries/missing.conf", &f);
    fs_open(&v, "/boot/loader/entries", &f);
    return 0;
}
