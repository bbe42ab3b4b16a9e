/*
 * Makes a uniquely named directory and, on destruction, unlinks the names handed out before rmdir,
 * which removes only an empty directory.
 */
#include "installer/io/scratch_directory.h"

#include <stdlib.h>
#include <unistd.h>

scratch_directory::scratch_directory(const char *prefix)
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base && *base == '/' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the X's in place; on failure path_ stays empty.
    if (mkdtemp(pattern.data()))
        path_ = pattern;
}

scratch_directory::~scratch_directory()
{
    for (const std::string &f : files_)
        unlink(f.c_str());
    if (!path_.empty())
        rmdir(path_.c_str());
}

std::string scratch_directory::file(const std::string &name)
{
    files_.push_back(path_ + "/" + name);
    return files_.back();
}
