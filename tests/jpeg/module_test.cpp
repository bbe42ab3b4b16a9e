// jpeg.mod as a loadable module: what it needs from the host, its
// declarations, and plor-host using it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <sys/resource.h>

#include "tests/jpeg/jpeg_test_support.h"
#include "tests/support/scratch.h"

namespace {

TEST(Module, NeedsNothingButHostOperations)
{
    ASSERT_TRUE(require_tool("nm"));
    std::string out;
    ASSERT_EQ(run_command("nm --undefined-only " + shell_quote(module_path()), &out), 0) << out;
    std::istringstream lines(out);
    std::string kind, name;
    int count = 0;
    while (lines >> kind >> name) {
        EXPECT_EQ(kind, "U");
        EXPECT_TRUE(name.starts_with("plor_")) << "jpeg.mod needs " << name;
        count++;
    }
    EXPECT_GT(count, 0) << out;
    // No runtime pieces: no constructors, no exception or unwind tables.
    ASSERT_TRUE(require_tool("objdump"));
    ASSERT_EQ(run_command("objdump -h " + shell_quote(module_path()), &out), 0) << out;
    for (const char *section : {".init_array", ".ctors", ".eh_frame", ".gcc_except_table"})
        EXPECT_EQ(out.find(section), std::string::npos) << section;
}

// A boot-time host saves no floating-point or vector registers for its
// modules: the code uses none.
TEST(Module, UsesNoVectorRegisters)
{
    ASSERT_TRUE(require_tool("objdump"));
    std::string out;
    ASSERT_EQ(run_command("objdump -d --no-show-raw-insn " + shell_quote(module_path()), &out), 0)
        << out;
    ASSERT_NE(out.find("<jpeg_load_bitmap>:"), std::string::npos) << "no code disassembled";
    std::istringstream lines(out);
    int found = 0;
    for (std::string line; std::getline(lines, line);) {
        for (const char *reg : {"%xmm", "%ymm", "%zmm", "%st", "%mm"}) {
            if (line.find(reg) != std::string::npos && found++ < 5)
                ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(found, 0) << "instructions on floating-point or vector registers";
}

TEST(Module, LoadsWithItsDeclarationsAndRegistersTwoReaders)
{
    int before = plor_host_reader_count();
    plor_host_module *m = plor_host_module_load(module_path().c_str());
    ASSERT_NE(m, nullptr) << plor_host_error_message();
    EXPECT_STREQ(plor_host_module_name(m), "jpeg");
    EXPECT_STREQ(plor_host_module_license(m), "LICENSE=GPLv3+");
    std::set<std::string> deps;
    for (int i = 0; plor_host_module_dependency(m, i); i++)
        deps.insert(plor_host_module_dependency(m, i));
    EXPECT_EQ(deps, (std::set<std::string>{"bufio", "bitmap"}));
    EXPECT_EQ(plor_host_reader_count(), before + 2);
    ASSERT_NE(plor_host_find_reader("a.jpg"), nullptr);
    ASSERT_NE(plor_host_find_reader("a.jpeg"), nullptr);

    // A crafted file through the module's reader.
    scratch_dir dir;
    bytes file = minimal_gray(16, 8).serialise();
    std::string path = dir.path() + "/grey.jpeg";
    ASSERT_TRUE(write_file(path, file.data(), file.size()));
    decode_result r = decode_with_host(path);
    EXPECT_EQ(r.status, 0) << r.message;
    EXPECT_EQ(r.rgb, bytes(16 * 8 * 3, 128));

    plor_host_module_unload(m);
    EXPECT_EQ(plor_host_reader_count(), before);
}

TEST(Module, LoaderRefusesBadObjects)
{
    scratch_dir dir;
    struct {
        const char *name;
        std::string make; // shell command writing $f
        const char *message_part;
    } cases[] = {
        {"not elf", "printf 'hello world' > $f", "not an ELF object"},
        {"cut", "head -c 200 " + shell_quote(module_path()) + " > $f", "section"},
        {"no declarations", "printf 'int plor_mod_init; ' | gcc -x c -c -o $f -", "no module name"},
    };
    ASSERT_TRUE(require_tool("gcc"));
    for (const auto &c : cases) {
        std::string f = dir.path() + "/m.mod";
        std::string out;
        ASSERT_EQ(run_command("f=" + shell_quote(f) + "; " + c.make, &out), 0) << out;
        plor_host_clear_error();
        EXPECT_EQ(plor_host_module_load(f.c_str()), nullptr) << c.name;
        EXPECT_EQ(plor_errno, PLOR_ERR_BAD_MODULE) << c.name;
        EXPECT_NE(std::string(plor_host_error_message()).find(c.message_part), std::string::npos)
            << c.name << ": " << plor_host_error_message();
    }
    // A module that needs something the host does not provide.
    std::string src = dir.path() + "/m.c", obj = dir.path() + "/needs.mod";
    std::string code =
        "__attribute__((section(\".plor.modname\"))) const char n[] = \"x\";\n"
        "__attribute__((section(\".plor.license\"))) const char l[] = \"LICENSE=GPLv3+\";\n"
        "int puts(const char *);\n"
        "void plor_mod_init(void) { puts(n); }\nvoid plor_mod_fini(void) {}\n";
    ASSERT_TRUE(write_file(src, code.data(), code.size()));
    std::string out;
    ASSERT_EQ(run_command("gcc -O2 -fno-pic -mcmodel=large -c -o " + shell_quote(obj) + " " +
                              shell_quote(src),
                          &out),
              0)
        << out;
    plor_host_clear_error();
    EXPECT_EQ(plor_host_module_load(obj.c_str()), nullptr);
    EXPECT_STREQ(plor_host_error_message(),
                 ("module `" + obj + "' needs symbol `puts', which the host lacks").c_str());
}

// plor-host: exit statuses, messages and debug lines.
TEST(PlorHost, ReportsTheRootCauseAndPrintsMarkers)
{
    scratch_dir dir;
    std::string host = PLOR_HOST_PATH;
    auto run = [&](const std::string &args, std::string &out) {
        return run_command(host + " " + args, &out);
    };
    auto put = [&](const std::string &name, const bytes &b) {
        std::string p = dir.path() + "/" + name;
        EXPECT_TRUE(write_file(p, b.data(), b.size()));
        return shell_quote(p);
    };
    std::string out;
    std::string ppm = shell_quote(dir.path() + "/out.ppm");

    // Restart markers are printed as well.
    crafted_jpeg j = minimal_gray(16, 8);
    j.segments.insert(j.segments.begin(), {0xdd, {0, 1}});
    j.scan = {0x0f, 0xff, 0xd0, 0x0f};
    EXPECT_EQ(run("--debug jpeg " + put("r.jpg", j.serialise()) + " " + ppm, out), 0) << out;
    std::string expected;
    for (const char *m : {"dd", "db", "c0", "c4", "c4", "da", "d0", "d9"})
        expected += std::string("jpeg marker: ") + m + "\n";
    std::string got;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("jpeg marker: ");
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_TRUE(line.starts_with("video/readers/jpeg:")) << line;
        got += line.substr(at) + "\n";
    }
    EXPECT_EQ(got, expected);
    bytes header = read_file(dir.path() + "/out.ppm");
    EXPECT_EQ(std::string(header.begin(), header.begin() + 11), "P6\n16 8\n255");
    EXPECT_EQ(header.size(), 12u + 16 * 8 * 3);

    // Without --debug nothing is printed.
    EXPECT_EQ(run(put("r.jpg", j.serialise()) + " " + ppm, out), 0);
    EXPECT_EQ(out, "");

    // A bad file: status 4 and the first message raised, not the later ones.
    crafted_jpeg bad = minimal_gray(64, 64);
    bad.scan = {0xff, 0xd3}; // a marker where data should be, then the end
    int status = run(put("bad.jpg", bad.serialise()) + " " + ppm, out);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(out, "plor-host: error: jpeg: invalid 0xFF in data stream\n");

    EXPECT_EQ(run(shell_quote(dir.path() + "/missing.jpg") + " " + ppm, out),
              PLOR_ERR_FILE_NOT_FOUND)
        << out;
    // A FIFO is refused at once, not waited on for a writer.
    std::string fifo = dir.path() + "/pipe.jpg";
    ASSERT_EQ(run_command("mkfifo " + shell_quote(fifo), &out), 0) << out;
    EXPECT_EQ(run_command("timeout 20 " + host + " " + shell_quote(fifo) + " " + ppm, &out),
              PLOR_ERR_FILE_NOT_FOUND)
        << out;
    EXPECT_NE(out.find("is not a regular file"), std::string::npos) << out;
    EXPECT_EQ(run(put("x.png", {1, 2}) + " " + ppm, out), PLOR_ERR_UNKNOWN_FORMAT) << out;
    EXPECT_EQ(run("--module " + put("nomod", {1}) + " a.jpg " + ppm, out), PLOR_ERR_BAD_MODULE)
        << out;
    EXPECT_EQ(run("only-one-argument", out), 64) << out;
}

// plor-host writes a regular output file through a temporary file renamed
// into place, and anything else in place; it removes nothing it did not
// create, and a failed write says why.
TEST(PlorHost, WritesOutputWithoutRemovingWhatItDidNotCreate)
{
    for (const char *tool : {"mknod", "mkfifo", "stat"})
        ASSERT_TRUE(require_tool(tool));
    scratch_dir dir;
    std::string host = PLOR_HOST_PATH;
    bytes image = minimal_gray(16, 8).serialise();
    std::string jpg = dir.path() + "/in.jpg";
    ASSERT_TRUE(write_file(jpg, image.data(), image.size()));
    const size_t ppm_size = 12 + 16 * 8 * 3;
    auto run = [&](const std::string &output, std::string &out) {
        return run_command(host + " " + shell_quote(jpg) + " " + shell_quote(output), &out);
    };
    auto listing = [&] {
        std::string out;
        run_command("ls -A " + shell_quote(dir.path()), &out);
        return out;
    };
    std::string out;

    // A character device that refuses writes (/dev/full's numbers) stays.
    std::string node = dir.path() + "/NODE";
    ASSERT_EQ(run_command("mknod " + shell_quote(node) + " c 1 7", &out), 0) << out;
    EXPECT_EQ(run(node, out), PLOR_ERR_IO);
    EXPECT_EQ(out, "plor-host: error: cannot write `" + node + "': No space left on device\n");
    ASSERT_EQ(run_command("stat -c %F " + shell_quote(node), &out), 0);
    EXPECT_EQ(out, "character special file\n");

    // An existing file is replaced, keeping its permissions; a symbolic
    // link to it stays a link.
    std::string ppm = dir.path() + "/out.ppm", link = dir.path() + "/link.ppm";
    ASSERT_TRUE(write_file(ppm, "old", 3));
    ASSERT_EQ(run_command(
                  "chmod 640 " + shell_quote(ppm) + " && ln -s out.ppm " + shell_quote(link), &out),
              0)
        << out;
    EXPECT_EQ(run(link, out), 0) << out;
    EXPECT_EQ(read_file(ppm).size(), ppm_size);
    ASSERT_EQ(run_command("stat -c '%a %F' " + shell_quote(ppm) + " " + shell_quote(link), &out),
              0);
    EXPECT_EQ(out, "640 regular file\n777 symbolic link\n");

    // A write that fails (the file size limit) leaves the old file whole
    // and no temporary file behind.
    std::string before = listing();
    ASSERT_TRUE(write_file(ppm, "old", 3));
    int status = run_command("trap '' XFSZ; ulimit -f 0; " + host + " " + shell_quote(jpg) + " " +
                                 shell_quote(ppm),
                             &out);
    EXPECT_EQ(status, PLOR_ERR_IO);
    EXPECT_EQ(out, "plor-host: error: cannot write `" + ppm + "': File too large\n");
    EXPECT_EQ(read_file(ppm), bytes({'o', 'l', 'd'}));
    EXPECT_EQ(listing(), before);

    // A FIFO is written in place, for whoever reads it.
    std::string fifo = dir.path() + "/fifo", copy = dir.path() + "/copy";
    ASSERT_EQ(run_command("mkfifo " + shell_quote(fifo), &out), 0) << out;
    ASSERT_EQ(run_command("cat " + shell_quote(fifo) + " > " + shell_quote(copy) + " & " + host +
                              " " + shell_quote(jpg) + " " + shell_quote(fifo) + " && wait",
                          &out),
              0)
        << out;
    EXPECT_EQ(read_file(copy).size(), ppm_size);
    ASSERT_EQ(run_command("stat -c %F " + shell_quote(fifo), &out), 0);
    EXPECT_EQ(out, "fifo\n");

    // A directory that does not exist.
    EXPECT_EQ(run(dir.path() + "/none/x.ppm", out), PLOR_ERR_IO);
    EXPECT_EQ(out, "plor-host: error: cannot create `" + dir.path() +
                       "/none/x.ppm': No such file or directory\n");
}

// 165 bytes that declare a 16000 x 16000 colour frame and end 11 bytes into
// the scan. Reading on in zeros decodes every block alike until the image
// is complete, and then the marker read fails: the reader finds that out
// without decoding the 3 million blocks or writing their 768 MB of pixels.
TEST(PlorHost, ASmallFileWithAHugeFrameFailsAtOnce)
{
    const bytes counts = {0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    crafted_jpeg j;
    j.eoi = false;
    j.segments.push_back({0xdb, dqt_payload(0x00, 2)});
    j.segments.push_back(
        {0xc0, sof0_payload(16000, 16000, {{1, 0x22, 0}, {2, 0x11, 0}, {3, 0x11, 0}})});
    j.segments.push_back({0xc4, dht_payload(0x00, counts, {0, 1, 2, 11})});
    j.segments.push_back({0xc4, dht_payload(0x10, counts, {0x00, 0xf0, 0x01, 0x11})});
    j.segments.push_back({0xda, sos_payload({{1, 0x00}, {2, 0x00}, {3, 0x00}})});
    j.scan = bytes(11, 0x00);
    bytes file = j.serialise();
    ASSERT_EQ(file.size(), 165u);

    scratch_dir dir;
    std::string path = dir.path() + "/huge.jpg";
    ASSERT_TRUE(write_file(path, file.data(), file.size()));
    rusage before{}, after{};
    getrusage(RUSAGE_CHILDREN, &before);
    std::string out;
    int status = run_command(std::string(PLOR_HOST_PATH) + " " + shell_quote(path) + " " +
                                 shell_quote(dir.path() + "/huge.ppm"),
                             &out);
    getrusage(RUSAGE_CHILDREN, &after);
    EXPECT_EQ(status, PLOR_ERR_BAD_FILE_TYPE);
    EXPECT_EQ(out, "plor-host: error: jpeg: invalid maker\n");
    auto seconds = [](const rusage &u) {
        return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(seconds(after) - seconds(before), 0.5) << "seconds of processor time";
}

} // namespace
