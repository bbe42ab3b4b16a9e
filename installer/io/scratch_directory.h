// A private temporary directory (mode 0700, below $TMPDIR when that is an
// absolute path, else /tmp), removed with the files named in it.
#pragma once

#include <string>
#include <vector>

class scratch_directory {
public:
    // The directory PREFIX-XXXXXX; not valid when it cannot be made.
    explicit scratch_directory(const char *prefix);
    ~scratch_directory();
    scratch_directory(const scratch_directory &) = delete;
    scratch_directory &operator=(const scratch_directory &) = delete;
    bool valid() const { return !path_.empty(); }
    // The path of a file in it, removed with the directory.
    std::string file(const std::string &name);

private:
    std::string path_;
    std::vector<std::string> files_;
};
