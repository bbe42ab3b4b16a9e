// The verdict: the first thing, in the order the boot meets them, that
// keeps the disk from starting the loader or the loader from booting its
// default entry.
#include "installer/status/status.h"

#include <strings.h>

extern "C" {
#include "images/readers/fs.h"
}

#include "installer/discovery/fs_kind.h"
#include "installer/patch/patch.h"

namespace {

constexpr uint64_t LOADER_FILE_SIZE = LOADER_FILE_SECTORS * 512;

// What puts the loader file right again: --update refuses on NTFS, whose
// boot sector keeps its own OEM name.
std::string rewrite_advice(const status_facts &f)
{
    return f.kind == FS_NTFS ? ", run quintaro --install" : ", run quintaro --update";
}

const char *loader_state_text(loader_state s)
{
    switch (s) {
    case LOADER_OK: return "ok";
    case LOADER_BEYOND_END: return "a sector beyond the device's end";
    case LOADER_NO_LOADER: return "no loader at the sector the boot sector names";
    case LOADER_BAD_EXTENTS: return "bad extents";
    case LOADER_BAD_CHECKSUM: return "checksum error";
    }
    return "?";
}

// A btrfs loader area whose write was cut off: the patch area's signature
// or the image's checksum is wrong where the boot sector points at it.
bool btrfs_area_half_written(const status_facts &f)
{
    if (f.kind != FS_BTRFS)
        return false;
    const loader_state s = f.loader.state;
    return s == LOADER_NO_LOADER || s == LOADER_BAD_CHECKSUM || s == LOADER_BAD_EXTENTS ||
           (s == LOADER_OK && !f.loader.area_signature);
}

std::string judge_loader(const status_facts &f)
{
    const std::string advice = rewrite_advice(f);
    if (f.kind != FS_BTRFS) {
        if (!f.has_loader_file)
            return "no loader file in " + f.directory + ", run quintaro --install";
        if (f.loader_file_size != LOADER_FILE_SIZE)
            return "loader file damaged (" + std::to_string(f.loader_file_size) + " bytes)" +
                   advice;
        if (!f.map_ok)
            return "the loader file's sectors cannot be mapped (" + f.map_error + ")";
    }
    if (!f.boot.is_kit)
        return "boot sector is not the kit's, run quintaro --install";
    if (f.boot.partition_start != f.boot.device_start)
        return "the boot sector's partition start is " + std::to_string(f.boot.partition_start) +
               ", the device starts at sector " + std::to_string(f.boot.device_start) + advice;

    const device_loader_facts &l = f.loader;
    if (f.first_difference == 0) {
        if (l.state == LOADER_OK && !same_directory(f, l.directory))
            return "the boot sector starts the loader installed in " + l.directory + advice;
        if (f.kind == FS_BTRFS)
            return "the boot sector does not name the loader area" + advice;
        return "loader moved since install" + advice;
    }
    // A table that names other sectors than the file's: the file moved (a
    // damaged table seldom adds up to exactly the image's sectors).
    if (f.first_difference > 0 && l.extents_complete)
        return "loader moved since install" + advice;
    if (btrfs_area_half_written(f))
        return "the loader area is half-written (its signature or checksum is wrong), run quintaro "
               "-i again";
    if (l.state != LOADER_OK)
        return std::string("loader damaged on the device (") + loader_state_text(l.state) + ")" +
               advice;
    return "";
}

std::string problem_text(const char *which, const entry_facts &e)
{
    const file_problem &p = e.problems.front();
    bool missing = p.code == FS_E_NOENT || p.code == FS_E_NOTDIR;
    return std::string(which) + " entry's " + p.what +
           (missing ? " is missing" : " cannot be opened") + " (" + e.id + ": " + p.path +
           (missing ? "" : std::string(": ") + fs_error_text(p.code)) + ")";
}

std::string judge_entries(const entries_facts &e)
{
    if (!e.readable)
        return std::string("the loader cannot read the file system (") +
               fs_error_text(e.mount_code) + ")";
    if (e.shown.empty())
        return "no boot entries";
    return chosen_entry_problem(e);
}

} // namespace

bool same_directory(const status_facts &f, const std::string &patched)
{
    if (f.kind == FS_FAT)
        return strcasecmp(patched.c_str(), f.expected_directory.c_str()) == 0;
    return patched == f.expected_directory;
}

std::string chosen_entry_problem(const entries_facts &e)
{
    if (e.once_pos >= 0 && !e.shown[static_cast<size_t>(e.once_pos)].problems.empty())
        return problem_text("boot-once", e.shown[static_cast<size_t>(e.once_pos)]);
    if (e.default_pos >= 0 && !e.shown[static_cast<size_t>(e.default_pos)].problems.empty())
        return problem_text("default", e.shown[static_cast<size_t>(e.default_pos)]);
    return "";
}

const char *loader_state_name(loader_state s) { return loader_state_text(s); }

void judge(status_facts *f)
{
    f->reason = judge_loader(*f);
    if (f->reason.empty())
        f->reason = judge_entries(f->entries);
    f->boots = f->reason.empty();
}
