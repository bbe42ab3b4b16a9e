// Loading and storing the ADV in loader files on a real, loop-mounted ext4
// file system, calling the persistence functions in this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "installer/adv/adv.h"
#include "installer/adv/adv_store.h"
#include "installer/cli/cli.h"
#include "installer/discovery/fs_kind.h"
#include "tests/adv_store/adv_fixture.h"
#include "tests/support/scratch.h"

namespace {

// Tag and text pairs that adv_bytes turns into ADV blocks. The two sets differ, so a comparison of
// the whole block shows which file an ADV came from.
const adv_records RECORDS_A = {{1, "linux single"}, {2, "rescue"}, {9, "other"}};
const adv_records RECORDS_B = {{2, "fallback"}};

// A copy of the global adv_block, so that the tests can compare it with the expected bytes as a
// vector.
bytes current_block() { return bytes(adv_block, adv_block + ADV_BLOCK_SIZE); }

// The scratch file system lives in static storage, so that it is also
// unmounted and detached when the code under test ends the process (a failed
// transfer does). The descriptors the code left open on it go first, or the
// unmount would find it busy.
std::unique_ptr<scratch_fs> test_fs;
// The guard is defined after test_fs and static objects are destroyed in reverse order, so test_fs
// still exists when this destructor runs at exit.
struct test_fs_guard {
    ~test_fs_guard()
    {
        // TearDown has already reset test_fs when the tests ended normally, and then no descriptor
        // is touched.
        if (!test_fs)
            return;
        // Starts at 3 to keep stdin, stdout and stderr. Closing a number that is not open merely
        // fails.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        test_fs.reset();
    }
} guard_at_exit;

// Gives each test a new 16 MiB ext4 with an empty /boot directory, and sets the globals that the
// persistence functions use. A failed assertion in SetUp skips the test body, but TearDown still
// runs and releases what was set up.
class AdvStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(require_tool("mkfs.ext4"));
        ASSERT_TRUE(require_tool("losetup"));
        test_fs = std::make_unique<scratch_fs>();
        ASSERT_TRUE(test_fs->make(16 << 20, "mkfs.ext4 -q -F"));
        dir = test_fs->mount_point() + "/boot";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        program_name = "quintaro";
        fs_kind = FS_EXT;
        adv_write_reopen_hook = nullptr;
    }
    void TearDown() override
    {
        // The hook is global and would otherwise act on a write in a later test.
        adv_write_reopen_hook = nullptr;
        test_fs.reset();
    }
    std::string file(const char *name) const { return dir + "/" + name; }

    std::string dir;
};

// read_adv_from_install over the loader files present in the directory.
TEST_F(AdvStoreTest, ReadsFromTheInstallation)
{
    const bytes a = adv_bytes(RECORDS_A);
    const bytes b = adv_bytes(RECORDS_B);
    const bytes empty = adv_bytes({});
    const bytes garbage_tail = image_bytes(LOADER_FILE_BYTES);
    // 0xEE differs from an empty ADV, so a call that left adv_block alone can be told from one
    // that reset it.
    const bytes untouched(ADV_BLOCK_SIZE, 0xEE); // adv_block before each call

    // One directory state and what the call must make of it. A file without a value is not
    // created. The result is 0 when an ADV was read or the file is too short to hold one, 1 when
    // neither copy is valid, and 2 when neither name exists. With 1 and 2 the block becomes an
    // empty ADV, and with 2 the name reported is the old one, which was tried last.
    struct read_case {
        const char *name;
        std::optional<bytes> mevrodi;
        std::optional<bytes> quintaro;
        int result;
        const char *file_name;
        bytes block;
    } cases[] = {
        {"valid ADV", concat(image_bytes(), a), std::nullopt, 0, "mevrodi.sys", a},
        {"tail found by size", concat(image_bytes(38976), a), std::nullopt, 0, "mevrodi.sys", a},
        {"1023 bytes read as empty", image_bytes(1023), std::nullopt, 0, "mevrodi.sys", empty},
        {"no valid copy, no fallback", garbage_tail, concat(image_bytes(), b), 1, "mevrodi.sys",
         empty},
        {"only the old name", std::nullopt, concat(image_bytes(), b), 0, "quintaro.sys", b},
        {"new name wins", concat(image_bytes(), a), concat(image_bytes(), b), 0, "mevrodi.sys", a},
        {"neither file", std::nullopt, std::nullopt, 2, "quintaro.sys", empty},
        {"copy 1 damaged", concat(image_bytes(), adv_bytes_damaged_copy1(RECORDS_B)), std::nullopt,
         0, "mevrodi.sys", b},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both names go before each case, or a file of the previous case would decide the outcome.
        // The immutable flag has to be cleared first, as it also forbids unlink. Results are not
        // checked because either file may be absent.
        for (const char *name : {"mevrodi.sys", "quintaro.sys"}) {
            make_mutable(file(name));
            unlink(file(name).c_str());
        }
        if (c.mevrodi) {
            ASSERT_TRUE(write_loader_file(file("mevrodi.sys"), *c.mevrodi, true));
        }
        if (c.quintaro) {
            ASSERT_TRUE(write_loader_file(file("quintaro.sys"), *c.quintaro, true));
        }
        memset(adv_block, 0xEE, ADV_BLOCK_SIZE);
        const char *used = nullptr;
        stderr_capture err;
        EXPECT_EQ(read_adv_from_install(dir.c_str(), -1, &used), c.result);
        // Results 1 and 2 are silent too: the caller learns of them only from the return value.
        EXPECT_EQ(err.finish(), "");
        EXPECT_STREQ(used, c.file_name);
        EXPECT_EQ(current_block(), c.block);
    }

    // A failure other than a missing file is reported with the path, leaves
    // adv_block alone and is not followed by the old name. The trailing
    // "/" of the directory is not doubled.
    const std::string not_a_dir = file("mevrodi.sys");
    memset(adv_block, 0xEE, ADV_BLOCK_SIZE);
    const char *used = nullptr;
    stderr_capture err;
    // The loader file left by the last case above stands in for a directory, so opening a name
    // below it fails with ENOTDIR and not with ENOENT. That case must therefore keep creating
    // mevrodi.sys.
    EXPECT_EQ(read_adv_from_install((not_a_dir + "/").c_str(), -1, &used), -1);
    EXPECT_EQ(err.finish(), not_a_dir + "/mevrodi.sys: Not a directory\n");
    EXPECT_STREQ(used, "mevrodi.sys");
    EXPECT_EQ(current_block(), untouched);
}

// Writing replaces exactly the last 1024 bytes and leaves the file protected.
TEST_F(AdvStoreTest, WritesTheTailAndProtectsTheFileAgain)
{
    const bytes next = adv_bytes({{1, "memtest"}, {9, "other"}});
    // The ADV is placed by the size of the file, not at a fixed offset: with an image of 40000
    // bytes the new block has to start at byte 40000. One valid copy in the old tail is enough for
    // the write to go ahead.
    struct write_case {
        const char *name;
        bytes before;
        std::string directory;
    } cases[] = {
        {"installed file", concat(image_bytes(), adv_bytes(RECORDS_A)), dir},
        {"longer file, directory with a trailing slash",
         concat(image_bytes(40000), adv_bytes(RECORDS_A)), dir + "/"},
        {"copy 1 damaged", concat(image_bytes(), adv_bytes_damaged_copy1(RECORDS_B)), dir},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = file("mevrodi.sys");
        make_mutable(path);
        unlink(path.c_str());
        ASSERT_TRUE(write_loader_file(path, c.before, true));
        memcpy(adv_block, next.data(), ADV_BLOCK_SIZE);

        stderr_capture err;
        EXPECT_EQ(write_adv_file(c.directory.c_str(), "mevrodi.sys"), 0);
        EXPECT_EQ(err.finish(), "");

        // Everything before the old ADV must survive unchanged, so the expected file is the old
        // one with its last ADV_BYTES exchanged for the new block.
        bytes expected(c.before.begin(), c.before.end() - ADV_BYTES);
        expected = concat(expected, next);
        EXPECT_EQ(read_file(path), expected);
        // The file was protected before the call, so the write has to lift the protection and then
        // restore both the mode and the immutable flag.
        EXPECT_EQ(file_mode(path), 0444);
        EXPECT_EQ(file_immutable(path), 1);
    }
}

// Files that cannot take the ADV are left exactly as they were.
TEST_F(AdvStoreTest, RefusesFilesThatCannotTakeTheAdv)
{
    const std::string path = file("mevrodi.sys");
    const std::string cannot = path + ": cannot write auxilliary data (need --update)?\n";
    // Result -2 means that the file was opened but has no valid ADV to replace; -1 is a system
    // error, reported with its errno text.
    struct refusal_case {
        const char *name;
        std::optional<bytes> content;
        int result;
        std::string message;
    } cases[] = {
        {"1023 bytes", image_bytes(1023), -2, cannot},
        {"no valid ADV in the tail", image_bytes(LOADER_FILE_BYTES), -2, cannot},
        {"missing", std::nullopt, -1, path + ": No such file or directory\n"},
    };
    // A valid ADV that must not turn up in any of the files. The temporary vector lives until the
    // end of the statement, long enough for the copy.
    memcpy(adv_block, adv_bytes({{1, "x"}}).data(), ADV_BLOCK_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        make_mutable(path);
        unlink(path.c_str());
        if (c.content) {
            ASSERT_TRUE(write_loader_file(path, *c.content, true));
        }

        stderr_capture err;
        EXPECT_EQ(write_adv_file(dir.c_str(), "mevrodi.sys"), c.result);
        EXPECT_EQ(err.finish(), c.message);
        if (c.content) {
            EXPECT_EQ(read_file(path), *c.content);
            EXPECT_EQ(file_mode(path), 0444);
            EXPECT_EQ(file_immutable(path), 1);
        } else {
            // A missing file must not be created by the attempt to write it.
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        }
    }

    // An empty directory string names the file in "/".
    const std::string absent = "kit-absent-" + std::to_string(getpid()) + ".sys";
    // This case works in the root directory of the host, not on the scratch file system, so the
    // name must not exist there. The process id keeps it apart from other runs.
    ASSERT_NE(access(("/" + absent).c_str(), F_OK), 0);
    stderr_capture err;
    EXPECT_EQ(write_adv_file("", absent.c_str()), -1);
    EXPECT_EQ(err.finish(), "/" + absent + ": No such file or directory\n");
}

// Another process changes the file between the verification and the reopen.
std::function<void(const char *)> race_action;
// A plain function to install as the hook. It forwards to race_action, which lets each case use a
// lambda that captures local variables.
void run_race_action(const char *path) { race_action(path); }

// In each case the action first makes kept.sys a second hard link to the file that was verified.
// That inode can then still be read after its first name has been given to another file.
TEST_F(AdvStoreTest, LeavesAFileChangedBeforeTheReopenUnwritten)
{
    const std::string path = file("mevrodi.sys");
    const std::string kept = file("kept.sys");
    const bytes before = concat(image_bytes(), adv_bytes(RECORDS_A));
    // Carries a valid ADV of its own, so checking the tail again would not reveal the exchange.
    const bytes replacement = concat(image_bytes(IMAGE_BYTES), adv_bytes(RECORDS_B));
    const bytes extra(512, 0x42);

    struct race_case {
        const char *name;
        std::function<void(const char *)> action;
        bytes at_path;  // what the name holds afterwards
        bytes original; // what the verified inode holds afterwards
    } cases[] = {
        {"replaced by a file of the same name and size",
         [&](const char *p) {
             // link fails on an immutable file, so this also shows that the flag is already
             // cleared when the hook runs. A failed assertion in here leaves only the lambda, and
             // the checks after the write still run.
             ASSERT_EQ(link(p, kept.c_str()), 0);
             const std::string other = dir + "/other.tmp";
             ASSERT_TRUE(write_file(other, replacement.data(), replacement.size()));
             ASSERT_EQ(rename(other.c_str(), p), 0);
         },
         replacement, before},
        {"extended in place",
         [&](const char *p) {
             // Here the inode stays the same and only its size grows, by 512 bytes. Both names
             // still refer to it, so the same content is expected under each.
             ASSERT_EQ(link(p, kept.c_str()), 0);
             int fd = open(p, O_WRONLY | O_APPEND);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, extra.data(), extra.size()), static_cast<ssize_t>(extra.size()));
             close(fd);
         },
         concat(before, extra), concat(before, extra)},
    };
    memcpy(adv_block, adv_bytes({{1, "x"}}).data(), ADV_BLOCK_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A kept.sys from the previous case would make link fail with EEXIST.
        for (const std::string &p : {path, kept}) {
            make_mutable(p);
            unlink(p.c_str());
        }
        ASSERT_TRUE(write_loader_file(path, before, true));
        // Set before the hook is installed, because calling an empty std::function throws.
        race_action = c.action;
        adv_write_reopen_hook = run_race_action;

        stderr_capture err;
        int result = write_adv_file(dir.c_str(), "mevrodi.sys");
        std::string text = err.finish();
        adv_write_reopen_hook = nullptr;

        EXPECT_EQ(result, -2);
        EXPECT_EQ(text, path + ": race condition on write\n" + path +
                            ": cannot write auxilliary data (need --update)?\n");
        // Neither file may contain the ADV with the text "x": not the one now under the name, nor
        // the inode that was verified.
        EXPECT_EQ(read_file(path), c.at_path);
        EXPECT_EQ(read_file(kept), c.original);
    }
}

} // namespace
