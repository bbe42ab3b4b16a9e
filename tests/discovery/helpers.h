// Helpers of the discovery tests. Each lookup runs through run_in_child
// (tests/support), so that each call starts with fresh process-wide state
// (fs_kind, the mount-information table, subvolume_name).
#pragma once

#include <functional>
#include <string>

#include "tests/support/scratch.h"

// A mount made by a test ("mount [-t type] [-o options] source target"),
// undone (lazily if need be) by the destructor.
class scoped_mount {
public:
    scoped_mount(const std::string &source, const std::string &target, const std::string &type = "",
                 const std::string &options = "");
    ~scoped_mount();
    scoped_mount(const scoped_mount &) = delete;
    scoped_mount &operator=(const scoped_mount &) = delete;
    bool ok() const { return mounted_; }
    const std::string &output() const { return output_; }

private:
    std::string target_;
    std::string output_;
    bool mounted_ = false;
};

// The stderr line that find_device_name prints on success.
std::string is_device_line(const std::string &directory, const std::string &device);
