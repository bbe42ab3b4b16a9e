/*
 * Checks an installed loader against a description of what it should look like and collects every
 * mismatch as text instead of stopping the process. The field offsets come from the unpatched
 * loader image; with them the installed loader, boot sector 0 and the start of the device are read
 * back and compared. Steps that later ones depend on (opening the device, input sizes, layout,
 * reading loader and sector 0) end the run when they fail, while the comparisons after them run
 * one after another, so one report can hold several errors. The ADV parser also stands alone for
 * callers that have only a 1024-byte ADV block.
 */
#include "tests/install/install_check.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t SECTOR = 512;
constexpr size_t IMAGE_LEN = 36864;
// 36864 / 512 = 72 sectors. The ADV's two sectors follow in the loader file, so they are file
// sectors 72 and 73.
constexpr size_t IMAGE_SECTORS = IMAGE_LEN / SECTOR;
constexpr size_t ADV_LEN = 1024;
constexpr size_t FILE_LEN = IMAGE_LEN + ADV_LEN;
constexpr uint32_t PATCH_SIGNATURE = 0x3EB202FE;
// Byte 64512, sector 126: the two ADV sectors end exactly at 64 KiB.
constexpr uint64_t BTRFS_ADV_OFFSET = 0xFC00;
constexpr size_t FIRST_64K = 65536;

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char *p)
{
    // The top byte is cast before the shift because a value of 0x80 or more shifted by 24 does not
    // fit a signed int. The result is unsigned, so le64 can widen it without sign extension.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char *p)
{
    return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}
void put16(unsigned char *p, uint32_t v)
{
    // Stores byte by byte, so neither host byte order nor alignment matters; bits above the low 16
    // are dropped.
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}
void put32(unsigned char *p, uint32_t v)
{
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}

// The format attribute lets the compiler check arguments against the format string. Output is cut
// at 511 characters, which is why messages holding paths or names are joined as strings, and the
// extent table is built from one short piece per slot.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Reads the device through O_DIRECT where it can, so that what the disk
// holds is seen, not what a cache holds.
class device_reader {
public:
    explicit device_reader(const std::string &path)
    {
        // Some file systems refuse O_DIRECT at open; the second open then reads through the cache.
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECT);
        if (fd_ < 0)
            fd_ = open(path.c_str(), O_RDONLY);
        // O_DIRECT needs an aligned buffer, which a caller's vector does not promise, so reads go
        // through this one. posix_memalign does not define the pointer after a failure; null makes
        // ok() false and keeps free() harmless.
        if (posix_memalign(&buf_, 4096, CHUNK) != 0)
            buf_ = nullptr;
    }
    // The object owns the descriptor and the buffer, so it must not be copied: two destructors
    // would release the same ones.
    ~device_reader()
    {
        if (fd_ >= 0)
            close(fd_);
        free(buf_);
    }
    bool ok() const { return fd_ >= 0 && buf_; }

    uint64_t size() const
    {
        // The ioctl answers for block devices only. For an image file it fails and the file size
        // is used; 0 means that neither worked.
        uint64_t bytes = 0;
        if (ioctl(fd_, BLKGETSIZE64, &bytes) == 0)
            return bytes;
        struct stat st {};
        return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    }

    // Reads count bytes at a sector-aligned offset; false on a short read.
    bool read(uint64_t offset, size_t count, unsigned char *out) const
    {
        size_t done = 0;
        while (done < count) {
            size_t want = count - done < CHUNK ? count - done : CHUNK;
            // Direct reads need whole sectors: a request for 700 bytes reads 1024 and copies 700.
            // Only the last chunk can be partial, so the offset of each further chunk stays
            // aligned.
            size_t aligned = (want + SECTOR - 1) / SECTOR * SECTOR;
            ssize_t n = pread(fd_, buf_, aligned, static_cast<off_t>(offset + done));
            // The signed comparison also catches -1. A read that ends inside the rounding but
            // covers the wanted bytes is accepted.
            if (n < static_cast<ssize_t>(want))
                return false;
            memcpy(out + done, buf_, want);
            done += want;
        }
        return true;
    }

private:
    static constexpr size_t CHUNK = 65536;
    int fd_ = -1;
    void *buf_ = nullptr;
};

// A copy is 512 bytes: a marker word at each end and 126 words between them that must add up,
// modulo 2^32, to a fixed value. The word at offset 4 counts in the sum but is not record data, so
// parse_adv starts at offset 8.
bool adv_copy_valid(const unsigned char *copy)
{
    if (le32(copy) != 0x5A2D2FA5 || le32(copy + 508) != 0xDD28BF64)
        return false;
    uint32_t sum = 0;
    for (size_t off = 4; off < 508; off += 4)
        sum += le32(copy + off);
    return sum == 0xA3041767;
}

// Offsets found through the patch area of a loader image.
struct patch_layout {
    // The members are byte offsets into the image, except that lba_low, lba_high and raid are
    // offsets into the 512-byte boot sector, and extent_slots counts slots of 10 bytes.
    size_t area = 0;
    size_t adv_sectors = 0, directory = 0, directory_size = 0, subvolume = 0, subvolume_size = 0;
    size_t extents = 0, extent_slots = 0, lba_low = 0, lba_high = 0, raid = 0;
};

// Works in two steps: the signature word gives the patch area, and the 16-bit value at its offset
// 22 gives the extension that lists the other offsets. The layout is usable only after a true
// return; otherwise why holds the reason.
bool find_layout(const std::vector<unsigned char> &image, patch_layout *layout, std::string *why)
{
    size_t area = IMAGE_LEN;
    // The first match on a 4-byte boundary wins. The bound keeps all 24 bytes of the area inside
    // the image, so the reads up to offset 23 need no further check.
    for (size_t off = 0; off + 24 <= IMAGE_LEN; off += 4) {
        if (le32(image.data() + off) == PATCH_SIGNATURE) {
            area = off;
            break;
        }
    }
    if (area == IMAGE_LEN) {
        *why = "no patch area in the loader image";
        return false;
    }
    size_t ext = le16(image.data() + area + 22);
    if (ext + 22 > IMAGE_LEN) {
        *why = "patch extension outside the image";
        return false;
    }
    const unsigned char *e = image.data() + ext;
    layout->area = area;
    layout->adv_sectors = le16(e + 0);
    layout->directory = le16(e + 2);
    layout->directory_size = le16(e + 4);
    layout->subvolume = le16(e + 6);
    layout->subvolume_size = le16(e + 8);
    layout->extents = le16(e + 10);
    layout->extent_slots = le16(e + 12);
    layout->lba_low = le16(e + 14);
    layout->lba_high = le16(e + 16);
    layout->raid = le16(e + 18);
    // The checks below index the image and the boot sector with these offsets without testing them
    // again, so each field must fit here: the image fields within 36864 bytes, the boot-sector
    // fields within 512.
    if (layout->adv_sectors + 16 > IMAGE_LEN ||
        layout->directory + layout->directory_size > IMAGE_LEN ||
        layout->subvolume + layout->subvolume_size > IMAGE_LEN ||
        layout->extents + layout->extent_slots * 10 > IMAGE_LEN || layout->lba_low + 4 > SECTOR ||
        layout->lba_high + 4 > SECTOR || layout->raid + 2 > SECTOR) {
        *why = "patch extension offsets out of range";
        return false;
    }
    return true;
}

std::string c_string_at(const unsigned char *p, size_t size)
{
    // A field that is full and has no NUL yields all its bytes; nothing past its size is read.
    size_t n = strnlen(reinterpret_cast<const char *>(p), size);
    return std::string(reinterpret_cast<const char *>(p), n);
}

// State of one check. The expectation is held by reference and must outlive the checker. The
// methods rely on the order in run(): layout first, then loader and sector0, then the comparisons.
struct checker {
    const install_expect &x;
    install_report r;
    device_reader dev;
    std::vector<unsigned char> loader; // 37888 bytes as installed
    std::vector<unsigned char> sector0;
    patch_layout layout;

    explicit checker(const install_expect &e) : x(e), dev(e.device) {}

    void fail(const std::string &what) { r.errors.push_back(what); }

    bool read_loader()
    {
        loader.assign(FILE_LEN, 0);
        // This kind has no loader file to open: the image is read from sector 1 on and the ADV
        // from its fixed place, then joined into the same 37888-byte form a file has. File
        // protection is therefore not looked at.
        if (x.kind == CHECK_BTRFS) {
            if (!dev.read(SECTOR, IMAGE_LEN, loader.data()) ||
                !dev.read(BTRFS_ADV_OFFSET, ADV_LEN, loader.data() + IMAGE_LEN)) {
                fail("cannot read the btrfs loader area");
                return false;
            }
            return true;
        }
        int fd = open(x.loader_file.c_str(), O_RDONLY);
        if (fd < 0) {
            fail("cannot open " + x.loader_file);
            return false;
        }
        struct stat st {};
        fstat(fd, &st);
        // A wrong size is recorded but does not end the check. A longer file is still compared by
        // its first 37888 bytes; a shorter one ends at the short read below.
        if (static_cast<size_t>(st.st_size) != FILE_LEN)
            fail(fmt("loader file is %lld bytes, not %zu", static_cast<long long>(st.st_size),
                     FILE_LEN));
        ssize_t n = pread(fd, loader.data(), FILE_LEN, 0);
        if (x.check_protection)
            check_protection(fd, st);
        close(fd);
        if (n != static_cast<ssize_t>(FILE_LEN)) {
            fail("short read of the loader file");
            return false;
        }
        return true;
    }

    // The mask 07777 includes the setuid, setgid and sticky bits, so these must be clear as well.
    // The mode is required for every kind that has a loader file; ext adds the immutable flag and
    // FAT its three attribute bits.
    void check_protection(int fd, const struct stat &st)
    {
        if ((st.st_mode & 07777) != 0444)
            fail(fmt("loader file mode %o, not 444", st.st_mode & 07777));
        if (x.kind == CHECK_EXT) {
            int flags = 0;
            if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || !(flags & FS_IMMUTABLE_FL))
                fail("loader file is not immutable");
        } else if (x.kind == CHECK_FAT) {
            uint32_t attr = 0;
            if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attr) != 0)
                fail("cannot read the FAT attributes");
            else if ((attr & 0x07) != 0x07)
                fail(fmt("FAT attributes 0x%x lack read-only, hidden or system", attr));
        }
    }

    // Every byte of the image equals the unpatched one except the patched
    // fields, which are checked by value.
    void check_image_fields()
    {
        const unsigned char *a = loader.data() + layout.area;
        if (le16(a + 8) != IMAGE_SECTORS)
            fail(fmt("image_sectors %u", le16(a + 8)));
        if (le16(a + 10) != 2)
            fail(fmt("adv_sector_count %u", le16(a + 10)));
        if (le32(a + 12) != IMAGE_LEN / 4)
            fail(fmt("image_words %u", le32(a + 12)));
        // The limit is 1 when stupid is set; otherwise the installer must have left the value of
        // the unpatched image.
        unsigned want_msr = x.stupid ? 1 : le16(x.loader_original.data() + layout.area + 20);
        if (le16(a + 20) != want_msr)
            fail(fmt("max_sectors_per_read %u, expected %u", le16(a + 20), want_msr));
        // The sum runs over all 9216 words, patched fields included, and wraps modulo 2^32. Any
        // patch made without adjusting the checksum shows up here.
        uint32_t sum = 0;
        for (size_t off = 0; off < IMAGE_LEN; off += 4)
            sum += le32(loader.data() + off);
        if (sum != PATCH_SIGNATURE)
            fail(fmt("image checksum: word sum 0x%08x", sum));
        else
            r.lines.push_back("checksum: the image's words add up to 0x3eb202fe");

        std::vector<bool> patched(IMAGE_LEN, false);
        auto mark = [&](size_t off, size_t len) {
            for (size_t i = off; i < off + len; ++i)
                patched[i] = true;
        };
        // Covers offsets 8 to 21 and stops before the extension pointer at 22, which must stay as
        // it was. Bytes 16 to 19 have no comparison of their own; only the word sum above
        // constrains them.
        mark(layout.area + 8, 14);
        mark(layout.extents, layout.extent_slots * 10);
        mark(layout.adv_sectors, 16);
        mark(layout.directory, layout.directory_size);
        mark(layout.subvolume, layout.subvolume_size);
        for (size_t i = 0; i < IMAGE_LEN; ++i) {
            if (!patched[i] && loader[i] != x.loader_original[i]) {
                fail(fmt("loader image byte %zu changed outside the patch fields", i));
                break;
            }
        }

        std::string dir = c_string_at(loader.data() + layout.directory, layout.directory_size);
        if (dir != x.subdir)
            fail("directory field \"" + dir + "\", expected \"" + x.subdir + "\"");
        r.lines.push_back("directory field: \"" + dir + "\"");
        std::string sub = c_string_at(loader.data() + layout.subvolume, layout.subvolume_size);
        if (sub != x.subvolume)
            fail("subvolume field \"" + sub + "\", expected \"" + x.subvolume + "\"");
        // The bytes behind the terminator must still be those of the unpatched image. For "/boot"
        // that is byte 6 onwards; a field filled to its end has none and the loop does not run.
        auto tail_clean = [&](size_t off, size_t size, size_t used, const char *what) {
            for (size_t i = used; i < size; ++i) {
                if (loader[off + i] != x.loader_original[off + i]) {
                    fail(std::string(what) + " buffer changed after its NUL");
                    return;
                }
            }
        };
        tail_clean(layout.directory, layout.directory_size, dir.size() + 1, "directory");
        tail_clean(layout.subvolume, layout.subvolume_size, sub.size() + 1, "subvolume");
    }

    // A failed read counts as a difference, so a pointer past the end of the device is reported
    // like any other wrong pointer.
    bool device_sector_equals(uint64_t sector, size_t file_sector)
    {
        unsigned char buf[SECTOR];
        if (!dev.read(sector * SECTOR, SECTOR, buf))
            return false;
        return memcmp(buf, loader.data() + file_sector * SECTOR, SECTOR) == 0;
    }

    // The pointers patched into the boot sector and the image lead to the
    // loader's own bytes on the device.
    void check_pointers()
    {
        // The 64-bit sector number is stored as two 32-bit halves that need not be next to each
        // other.
        uint64_t first = le32(sector0.data() + layout.lba_low) |
                         (static_cast<uint64_t>(le32(sector0.data() + layout.lba_high)) << 32);
        if (!device_sector_equals(first, 0))
            fail(fmt("device sector %llu (boot-sector pointer) is not the loader's first sector",
                     static_cast<unsigned long long>(first)));
        r.lines.push_back(fmt("boot sector: loader starts at device sector %llu",
                              static_cast<unsigned long long>(first)));

        std::string table = "extent table:";
        // Sector 0 of the loader is reached through the boot sector, so the extents start at
        // loader sector 1 and must cover the remaining 71.
        size_t next = 1;
        size_t slot = 0;
        bool ended = false;
        for (; slot < layout.extent_slots; ++slot) {
            // A slot is an 8-byte start sector and a 2-byte count. With next at 1, a slot (2, 71)
            // claims that device sectors 2 to 72 hold loader sectors 1 to 71.
            const unsigned char *s = loader.data() + layout.extents + slot * 10;
            uint64_t start = le64(s);
            unsigned count = le16(s + 8);
            if (count == 0) {
                // The first empty slot ends the table. The loop goes on to see that the slots
                // after it are empty too and carry no leftover start.
                ended = true;
                if (start != 0)
                    fail(fmt("extent slot %zu has a start but no count", slot));
                continue;
            }
            if (ended) {
                fail(fmt("extent slot %zu used after an empty slot", slot));
                break;
            }
            if (count > 127)
                fail(fmt("extent slot %zu holds %u sectors (over 127)", slot, count));
            table += fmt(" (%llu, %u)", static_cast<unsigned long long>(start), count);
            // Stops at the image's end, so sectors a slot claims beyond it are not compared. The
            // first mismatch returns, since the following sectors would most likely repeat the
            // same error.
            for (unsigned i = 0; i < count && next < IMAGE_SECTORS; ++i, ++next) {
                if (!device_sector_equals(start + i, next)) {
                    fail(fmt("device sector %llu (extent %zu) is not loader sector %zu",
                             static_cast<unsigned long long>(start + i), slot, next));
                    return;
                }
            }
        }
        r.lines.push_back(table);
        if (next != IMAGE_SECTORS)
            fail(fmt("extents cover %zu image sectors after the first, not %zu", next - 1,
                     IMAGE_SECTORS - 1));

        uint64_t adv1 = le64(loader.data() + layout.adv_sectors);
        uint64_t adv2 = le64(loader.data() + layout.adv_sectors + 8);
        r.lines.push_back(fmt("ADV sectors: %llu and %llu", static_cast<unsigned long long>(adv1),
                              static_cast<unsigned long long>(adv2)));
        // The ADV sectors may lie anywhere on the device; each must hold the same bytes as file
        // sector 72 or 73.
        if (!device_sector_equals(adv1, IMAGE_SECTORS) ||
            !device_sector_equals(adv2, IMAGE_SECTORS + 1))
            fail("the ADV sector pointers do not lead to the loader's ADV");

        if (x.kind == CHECK_BTRFS) {
            // The places are fixed here: the image at sectors 1 to 72 and the ADV at 126 and 127.
            // The value at offset 18 is the count of the second slot, which must be unused.
            const unsigned char *s0 = loader.data() + layout.extents;
            if (first != 1 || le64(s0) != 2 || le16(s0 + 8) != 71 || le16(s0 + 18) != 0 ||
                adv1 != 126 || adv2 != 127)
                fail("btrfs pointers are not 1, (2, 71), 126, 127");
        }
    }

    void check_adv()
    {
        const unsigned char *adv = loader.data() + IMAGE_LEN;
        // Both copies must be identical, so a half-finished ADV update fails even though parse_adv
        // could still read one good copy.
        if (!adv_copy_valid(adv) || memcmp(adv, adv + 512, 512) != 0) {
            fail("the ADV's first copy is not valid or the copies differ");
            return;
        }
        bool once_present = false, menu_present = false;
        std::string once, menu;
        parse_adv(adv, &once_present, &once, &menu_present, &menu);
        r.lines.push_back("ADV boot-once: " +
                          (once_present ? "\"" + once + "\"" : std::string("(none)")));
        r.lines.push_back("ADV menu-save: " +
                          (menu_present ? "\"" + menu + "\"" : std::string("(none)")));
        // The text is compared only when a record is expected; when none is, its mere presence is
        // the error.
        if (x.check_once && (once_present != x.once_present || (x.once_present && once != x.once)))
            fail("boot-once record differs from what was expected (\"" + x.once + "\")");
        if (x.check_menu && (menu_present != x.menu_present || (x.menu_present && menu != x.menu)))
            fail("menu-save record differs from what was expected (\"" + x.menu + "\")");
    }

    // Sector 0: the template where the kind lets it be written (with the
    // patched pointer, RAID patch and geometry), the device's own bytes
    // elsewhere.
    void check_sector0()
    {
        // Builds the expected sector from the old one by copying in the template ranges the kind
        // allows, then compares all 512 bytes.
        std::vector<unsigned char> want(x.before.begin(), x.before.begin() + SECTOR);
        std::vector<unsigned char> tpl = x.boot_template;
        // The pointer is taken from the device so that it cannot differ here; check_pointers
        // judges whether it is right.
        memcpy(tpl.data() + layout.lba_low, sector0.data() + layout.lba_low, 4);
        memcpy(tpl.data() + layout.lba_high, sector0.data() + layout.lba_high, 4);
        if (x.raid) {
            tpl[layout.raid] = 0xCD;
            tpl[layout.raid + 1] = 0x18;
        }
        auto take = [&](size_t first, size_t count) {
            memcpy(want.data() + first, tpl.data() + first, count);
        };
        switch (x.kind) {
        case CHECK_FAT:
            // Bytes 11 to 89 stay the file system's own, as do the last two, 510 and 511.
            take(0, 11);
            take(90, 420);
            break;
        case CHECK_NTFS:
            // Same scheme, with bytes 3 to 83 and the last two kept from the device.
            take(0, 3);
            take(84, 426);
            break;
        default: {
            // The other kinds take the whole template; only the geometry fields are then set over
            // it.
            take(0, SECTOR);
            uint64_t total = dev.size() / SECTOR;
            if (x.check_geometry) {
                put16(want.data() + 11, 512);
                // The 16-bit total is used only when the count fits: a 16 MiB device has 32768
                // sectors and gets that value here, while 65536 sectors or more give 0. The 32-bit
                // field at 32 holds the total in both cases.
                put16(want.data() + 19, total < 65536 ? static_cast<uint32_t>(total) : 0);
                put16(want.data() + 24, x.sectors);
                put16(want.data() + 26, x.heads);
                put32(want.data() + 28, static_cast<uint32_t>(x.hidden));
                put32(want.data() + 32, static_cast<uint32_t>(total));
            } else {
                // Geometry not predicted: take the fields as found.
                for (size_t off : {11, 19, 24, 26})
                    memcpy(want.data() + off, sector0.data() + off, 2);
                for (size_t off : {28, 32})
                    memcpy(want.data() + off, sector0.data() + off, 4);
            }
            r.lines.push_back(fmt("boot sector geometry: %u heads, %u sectors, %u hidden, %u total",
                                  le16(sector0.data() + 26), le16(sector0.data() + 24),
                                  le32(sector0.data() + 28), le32(sector0.data() + 32)));
            break;
        }
        }
        for (size_t i = 0; i < SECTOR; ++i) {
            if (sector0[i] != want[i]) {
                fail(fmt("device byte %zu is 0x%02x, expected 0x%02x", i, sector0[i], want[i]));
                return;
            }
        }
        r.lines.push_back("boot sector: bytes 3-10 \"" +
                          std::string(reinterpret_cast<char *>(sector0.data()) + 3, 8) + "\"");
    }

    // Outside sector 0, the start of the device keeps its bytes (btrfs: but
    // for the loader area and the ADV).
    void check_rest_of_start()
    {
        if (x.kind == CHECK_FAT || x.kind == CHECK_NTFS)
            return;
        std::vector<unsigned char> now(FIRST_64K);
        if (!dev.read(0, FIRST_64K, now.data())) {
            fail("cannot read the first 64 KiB");
            return;
        }
        // For btrfs the compared bytes are 37376 to 64511, the gap between the image and the ADV.
        // For the other kinds that get here it is just the second sector, 512 to 1023.
        size_t end = x.kind == CHECK_BTRFS ? FIRST_64K : 1024;
        for (size_t i = SECTOR; i < end; ++i) {
            bool loader_area = x.kind == CHECK_BTRFS &&
                               ((i >= SECTOR && i < SECTOR + IMAGE_LEN) || i >= BTRFS_ADV_OFFSET);
            if (!loader_area && now[i] != x.before[i]) {
                fail(fmt("device byte %zu changed", i));
                return;
            }
        }
    }

    void run()
    {
        if (!dev.ok()) {
            fail("cannot open the device " + x.device);
            return;
        }
        // The comparisons index these vectors without bounds checks, so the sizes must be exact.
        if (x.boot_template.size() != SECTOR || x.loader_original.size() != IMAGE_LEN ||
            x.before.size() != FIRST_64K) {
            fail("checker inputs have the wrong sizes");
            return;
        }
        // Direct reads bypass the page cache, so data still waiting there has to reach the device
        // first.
        sync();
        std::string why;
        // The layout comes from the unpatched image, so damage to the installed patch area cannot
        // send the checks to wrong offsets.
        if (!find_layout(x.loader_original, &layout, &why)) {
            fail(why);
            return;
        }
        if (!read_loader())
            return;
        sector0.assign(SECTOR, 0);
        if (!dev.read(0, SECTOR, sector0.data())) {
            fail("cannot read device sector 0");
            return;
        }
        check_image_fields();
        check_pointers();
        check_adv();
        check_sector0();
        check_rest_of_start();
    }
};

} // namespace

// Reads the records from the first valid copy of a 1024-byte block, falling back to the second;
// false means neither is valid. The two flags are set in any case, but a string is written only
// when its record exists.
bool parse_adv(const unsigned char *block, bool *once_present, std::string *once,
               bool *menu_present, std::string *menu)
{
    *once_present = *menu_present = false;
    const unsigned char *copy = adv_copy_valid(block)         ? block
                                : adv_copy_valid(block + 512) ? block + 512
                                                              : nullptr;
    if (!copy)
        return false;
    const unsigned char *p = copy + 8;
    // Records fill offsets 8 to 507, up to the closing marker word. Each is a type byte, a length
    // byte and the data: type 1 with "first" takes 7 bytes and leaves 493.
    size_t room = 500;
    while (room >= 2 && p[0] != 0) {
        size_t len = p[1];
        // A record that would run past the area ends the walk; those read before it remain and the
        // result is still true.
        if (len + 2 > room)
            break;
        std::string data(reinterpret_cast<const char *>(p + 2), len);
        // Other types are skipped by their length. If a type occurs twice, the later record wins.
        if (p[0] == 1) {
            *once_present = true;
            *once = data;
        } else if (p[0] == 2) {
            *menu_present = true;
            *menu = data;
        }
        p += len + 2;
        room -= len + 2;
    }
    return true;
}

// An empty errors list means that every comparison made for this kind held; the lines describe
// what was found. The report is returned by value, so it stays usable after the checker has closed
// the device.
install_report check_installation(const install_expect &expect)
{
    checker c(expect);
    c.run();
    return c.r;
}
