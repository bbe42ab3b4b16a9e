// Runs a piece of installer code in a forked child, so that each call starts
// with fresh process-wide state (fs_kind, the mount-information table,
// subvolume_name) and a call that ends the process can be observed.
#pragma once

#include <functional>
#include <string>

struct child_result {
    int exit_status = -1;   // the child's exit status, -1 if it did not exit
    std::string stderr_text; // everything the child wrote to standard error
    std::string report;      // what the body returned
};

// Runs body in a child process; its return value comes back as report.
child_result run_in_child(const std::function<std::string()> &body);

// A mount made by a test ("mount [-t type] [-o options] source target"),
// undone (lazily if need be) by the destructor.
class scoped_mount {
public:
    scoped_mount(const std::string &source, const std::string &target,
                 const std::string &type = "", const std::string &options = "");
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
