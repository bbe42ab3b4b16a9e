// quintaro-status on the directory above an installation (/boot when the
// loader is in /boot/loader): the installation the boot sector names on
// that file system is the one judged, and the report says where it is.
// And the entries directory of an installation, for the kernel hooks.
#include "installer/status/status.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "installer/discovery/fs_kind.h"

namespace {

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether the patched directory (below the file system's root) lies below
// the directory given, so that the installation is one this directory holds.
bool below(const std::string &patched, const std::string &given)
{
    if (given == "/")
        return patched.size() > 1 && patched[0] == '/';
    return patched.size() > given.size() + 1 && patched.compare(0, given.size(), given) == 0 &&
           patched[given.size()] == '/';
}

// The installation the boot sector names, when it is not in the directory
// given but below it.
bool names_another_below(const status_facts &f)
{
    const device_loader_facts &l = f.loader;
    bool elsewhere = f.kind == FS_BTRFS || !f.has_loader_file;
    return elsewhere && f.boot.is_kit && l.extents_complete && !l.directory.empty() &&
           !same_directory(f, l.directory) && below(l.directory, f.expected_directory);
}

} // namespace

std::string mount_point(const status_facts &f)
{
    char resolved[PATH_MAX];
    if (!realpath(f.directory.c_str(), resolved))
        return "";
    std::string path = resolved;
    const std::string &sub = f.expected_directory;
    if (sub == "/")
        return path == "/" ? "" : path;
    if (path.size() >= sub.size() && path.compare(path.size() - sub.size(), sub.size(), sub) == 0)
        return path.substr(0, path.size() - sub.size());
    return "";
}

int gather_named_installation(const char *directory, status_facts *f)
{
    int r = gather_status(directory, f);
    if (r != STATUS_BOOTS || !names_another_below(*f))
        return r;
    std::string there = mount_point(*f) + f->loader.directory;
    if (!is_directory(there))
        return r;
    status_facts named;
    if (gather_status(there.c_str(), &named) != STATUS_BOOTS)
        return r;
    named.found_from = f->directory;
    *f = std::move(named);
    return r;
}

std::string entries_directory(const status_facts &f)
{
    const std::string mount = mount_point(f);
    if (!f.entries.directory.empty())
        return mount + f.entries.directory;
    // No entry yet: where the loader looks first, when that exists; else
    // below /boot when /boot is a directory of this file system (the root
    // file system), else at the root (a file system mounted on /boot).
    if (is_directory(mount + "/loader/entries"))
        return mount + "/loader/entries";
    if (is_directory(mount + "/boot"))
        return mount + "/boot/loader/entries";
    return mount + "/loader/entries";
}
