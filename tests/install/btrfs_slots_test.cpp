// The btrfs loader's two slots on an unmounted image file made by
// mkfs.btrfs: an update writes the new loader into the second slot (device
// sectors 256 to 327) for the boot sector to name, then over sectors 1 to
// 72, and points the boot sector back; both images name the ADV in sectors
// 126 and 127. A disk a cut left naming the second slot, with sectors 1 to
// 72 half written, is put back by the next run; nothing else of the first
// 64 KiB, nor the superblock, changes.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/images.h"
#include "installer/adv/adv.h"
#include "installer/discovery/fs_kind.h"
#include "installer/flow/flow.h"
#include "installer/patch/patch.h"
#include "tests/support/scratch.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr size_t SECTOR = 512;
constexpr size_t IMAGE = LOADER_IMAGE_SIZE;

bytes read_at(int fd, uint64_t sector, size_t len)
{
    bytes b(len);
    EXPECT_EQ(pread(fd, b.data(), len, static_cast<off_t>(sector * SECTOR)),
              static_cast<ssize_t>(len));
    return b;
}

void write_at(int fd, uint64_t sector, const bytes &b)
{
    ASSERT_EQ(pwrite(fd, b.data(), b.size(), static_cast<off_t>(sector * SECTOR)),
              static_cast<ssize_t>(b.size()));
}

uint32_t le32(const unsigned char *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The loader pointer of the boot sector on the image.
uint32_t pointer_of(int fd) { return le32(read_at(fd, 0, SECTOR).data() + BOOT_LBA_LOW_OFFSET); }

// What a loader image in the slot at first records: its sectors 1 to 71
// and the ADV's (an empty list when it has no patch area or a table that
// names other sectors), and whether its words add up.
std::vector<uint64_t> recorded(const bytes &image, bool *sums)
{
    uint64_t s[LOADER_FILE_SECTORS];
    patch_layout at;
    if (recorded_loader_sectors(image.data(), image.size(), s, &at) != 0)
        return {};
    uint32_t sum = 0;
    for (size_t i = 0; i < image.size(); i += 4)
        sum += le32(image.data() + i);
    *sums = sum == PATCH_AREA_SIGNATURE;
    return std::vector<uint64_t>(s + 1, s + LOADER_FILE_SECTORS);
}

std::vector<uint64_t> slot_list(uint64_t first)
{
    uint64_t s[LOADER_FILE_SECTORS];
    btrfs_loader_sectors(first, s);
    return std::vector<uint64_t>(s + 1, s + LOADER_FILE_SECTORS);
}

struct btrfs_image {
    scratch_dir dir;
    std::string path;
    int fd = -1;
    ~btrfs_image()
    {
        if (fd >= 0)
            close(fd);
        fs_kind = FS_NONE;
    }
};

// A 128 MiB btrfs image, opened for writing as the installer opens the
// device; false after a failure.
bool make_btrfs(btrfs_image &img)
{
    img.path = img.dir.path() + "/btrfs.img";
    std::string out;
    if (run_command("truncate -s 128M " + shell_quote(img.path) + " && mkfs.btrfs -q -f " +
                        shell_quote(img.path),
                    &out) != 0) {
        ADD_FAILURE() << "mkfs.btrfs failed: " << out;
        return false;
    }
    img.fd = open(img.path.c_str(), O_RDWR | O_SYNC);
    EXPECT_GE(img.fd, 0) << img.path;
    fs_kind = FS_BTRFS;
    return img.fd >= 0;
}

TEST(BtrfsSlots, UpdateGoesThroughTheSecondSlotAndCutsArePutBack)
{
    ASSERT_TRUE(require_tool("mkfs.btrfs"));
    ASSERT_TRUE(require_tool("btrfs"));
    btrfs_image img;
    ASSERT_TRUE(make_btrfs(img));
    const int fd = img.fd;
    const bytes before = read_at(fd, 0, 2 * 65536);
    adv_init(adv_block);
    ASSERT_EQ(adv_set_tag(1, 4, "once"), 0);

    testing::internal::CaptureStderr();
    struct stat st;
    ASSERT_EQ(write_loader_btrfs(img.dir.path().c_str(), fd, &st), 0);
    // The second slot holds a whole loader for the boot sector to name;
    // sectors 1 to 72 are not written yet.
    bool sums = false;
    EXPECT_EQ(recorded(read_at(fd, BTRFS_SECOND_SLOT_SECTOR, IMAGE), &sums),
              slot_list(BTRFS_SECOND_SLOT_SECTOR));
    EXPECT_TRUE(sums);
    EXPECT_EQ(read_at(fd, 1, IMAGE),
              bytes(before.begin() + SECTOR, before.begin() + SECTOR + IMAGE));
    EXPECT_EQ(read_at(fd, 126, 2 * SECTOR), bytes(adv_block, adv_block + 2 * SECTOR));
    ASSERT_EQ(check_and_write_boot_sector(fd, "btrfs.img"), 0);
    EXPECT_EQ(pointer_of(fd), BTRFS_SECOND_SLOT_SECTOR);
    const bytes boot_at_second = read_at(fd, 0, SECTOR);

    ASSERT_EQ(finish_btrfs_loader(fd, "btrfs.img"), 0);
    testing::internal::GetCapturedStderr();
    const bytes first_image = read_at(fd, 1, IMAGE);
    const bytes boot_at_first = read_at(fd, 0, SECTOR);
    sums = false;
    EXPECT_EQ(recorded(first_image, &sums), slot_list(BTRFS_LOADER_SECTOR));
    EXPECT_TRUE(sums);
    EXPECT_EQ(pointer_of(fd), BTRFS_LOADER_SECTOR);
    // Apart from the boot sector, the image, the ADV and the second slot,
    // the first 128 KiB are as mkfs.btrfs left them.
    const bytes after = read_at(fd, 0, 2 * 65536);
    for (size_t i = 0; i < after.size(); ++i) {
        const size_t s = i / SECTOR;
        if (s <= 72 || s == 126 || s == 127)
            continue;
        ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }

    // A cut while sectors 1 to 72 were rewritten: the boot sector names the
    // second slot, the first half of the image is new, the rest old.
    struct put_back_case {
        const char *name;
        bool second_slot_named;
        bool second_slot_damaged;
        bool put_back;
    } cases[] = {
        {"the second slot named", true, false, true},
        {"sector 1 named", false, false, false},
        {"the second slot named but damaged", true, true, false},
    };
    for (const put_back_case &c : cases) {
        SCOPED_TRACE(c.name);
        bytes half = first_image;
        std::fill(half.begin() + IMAGE / 2, half.end(), 0);
        write_at(fd, 1, half);
        write_at(fd, 0, c.second_slot_named ? boot_at_second : boot_at_first);
        bytes slot = read_at(fd, BTRFS_SECOND_SLOT_SECTOR, IMAGE);
        if (c.second_slot_damaged) {
            slot[1000] ^= 1;
            write_at(fd, BTRFS_SECOND_SLOT_SECTOR, slot);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(recover_btrfs_second_slot("/boot", fd), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.put_back) {
            EXPECT_EQ(read_at(fd, 1, IMAGE), first_image);
            EXPECT_EQ(read_at(fd, 0, SECTOR), boot_at_first);
            EXPECT_NE(err.find("finished the update that was interrupted in /boot (the boot sector "
                               "named the loader's second slot)"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(read_at(fd, 1, IMAGE), half);
            EXPECT_EQ(err, "");
        }
        if (c.second_slot_damaged) {
            slot[1000] ^= 1;
            write_at(fd, BTRFS_SECOND_SLOT_SECTOR, slot);
        }
    }
    std::string out;
    EXPECT_EQ(run_command("btrfs check " + shell_quote(img.path), &out), 0) << out;
}

} // namespace
