// Scratch file systems for tests: an image file in a private temporary
// directory, attached to a loop device of its own, formatted with the real
// mkfs tools and mounted. Everything is undone by the destructor, on every
// path. Nothing here touches a device it did not create.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs a command through /bin/sh; returns its exit status (or -1), with
// standard output and standard error in *output when given.
int run_command(const std::string &command, std::string *output = nullptr);

// Fails the current test (never skips) when a program is not on PATH.
bool require_tool(const std::string &tool);

// Quotes a word for /bin/sh.
std::string shell_quote(const std::string &word);

// Reads a whole file; empty on failure.
std::vector<unsigned char> read_file(const std::string &path);
bool write_file(const std::string &path, const void *data, size_t size);

// Everything left to read on a descriptor.
std::string read_all(int fd);

// Closes a descriptor when it goes out of scope, so that a failed assertion
// leaves no file open on a scratch file system that must be unmounted.
class scoped_fd {
public:
    explicit scoped_fd(int fd = -1) : fd_(fd) {}
    ~scoped_fd() { reset(); }
    scoped_fd(const scoped_fd &) = delete;
    scoped_fd &operator=(const scoped_fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1);

private:
    int fd_;
};

// Runs body in a forked child, so that it starts with fresh process-wide
// state and a call that ends the process can be observed.
struct child_result {
    int exit_status = -1;    // the child's exit status, -1 if it did not exit
    std::string stderr_text; // everything the child wrote to standard error
    std::string report;      // what the body returned
};
child_result run_in_child(const std::function<std::string()> &body);

class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

class scratch_fs {
public:
    scratch_fs();
    ~scratch_fs();
    scratch_fs(const scratch_fs &) = delete;
    scratch_fs &operator=(const scratch_fs &) = delete;

    // Makes a sparse image file of size bytes (no device yet).
    bool create_image(uint64_t size);
    // Attaches the image: losetup -f --show [extra options].
    bool attach(const std::string &losetup_options = "");
    // Runs a mkfs command on the device: "mkfs.ext4 -q -F -b 1024" etc.
    bool format(const std::string &mkfs_command);
    // Mounts the device ("" type lets mount choose) on a private directory.
    bool mount(const std::string &type = "", const std::string &options = "");
    bool unmount();
    void detach();

    // image + attach + format + mount in one step.
    bool make(uint64_t size, const std::string &mkfs_command, const std::string &mount_type = "",
              const std::string &mount_options = "");

    const std::string &image() const { return image_; }
    const std::string &device() const { return device_; }
    const std::string &mount_point() const { return mount_point_; }
    const std::string &work_dir() const { return dir_.path(); }
    // Last command output, for failure messages.
    const std::string &last_output() const { return last_output_; }

    // Device bytes read with pread.
    std::vector<unsigned char> read_device(uint64_t offset, uint64_t count) const;

private:
    scratch_dir dir_;
    std::string image_;
    std::string device_;
    std::string mount_point_;
    std::string last_output_;
    bool mounted_ = false;
};
