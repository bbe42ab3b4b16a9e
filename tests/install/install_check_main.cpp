// install_check: the installation reader as a command, for the guest cases
// and the demo. Prints what it found; exits 1 with "FAIL:" lines when the
// installation does not hold together.
//
//   install_check --kind ext|btrfs|fat|ntfs --device DEV [--file LOADER]
//                 --template boot.bin --image loader.bin --before first64k.bin
//                 --subdir DIR [--subvolume NAME] [--geometry H,S,HIDDEN]
//                 [--raid] [--stupid] [--protected]
//                 [--once TEXT | --no-once] [--menu TEXT | --no-menu]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/install/install_check.h"

namespace {

// A path that cannot be opened gives an empty vector, the same result as an empty file, so the
// caller gets no separate error.
std::vector<unsigned char> load(const char *path)
{
    std::vector<unsigned char> data;
    FILE *f = fopen(path, "rb");
    if (!f)
        return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

// Exits with 2, which keeps a bad command line apart from status 1, an installation that failed
// its check. Being noreturn, it can stand in the middle of an expression, as the kind selection
// below does.
[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "install_check: %s\n", why);
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    install_expect x;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the word after the current option and moves the loop's own index onto it, so call
        // it exactly once per option; a second call would swallow the next option. With argc 4 and
        // the option at index 3, 3 + 1 >= 4 ends the run.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--kind") {
            std::string k = value();
            // The CHECK_EXT after the comma only gives the last branch a type, since usage does
            // not return.
            x.kind = k == "ext"     ? CHECK_EXT
                     : k == "btrfs" ? CHECK_BTRFS
                     : k == "fat"   ? CHECK_FAT
                     : k == "ntfs"  ? CHECK_NTFS
                                    : (usage("unknown kind"), CHECK_EXT);
        } else if (a == "--device") {
            x.device = value();
        } else if (a == "--file") {
            x.loader_file = value();
        } else if (a == "--template") {
            x.boot_template = load(value());
        } else if (a == "--image") {
            x.loader_original = load(value());
        } else if (a == "--before") {
            x.before = load(value());
        } else if (a == "--subdir") {
            x.subdir = value();
        } else if (a == "--subvolume") {
            x.subvolume = value();
        } else if (a == "--geometry") {
            // %llu needs an unsigned long long, which uint64_t need not be, so the value goes
            // through a local. "255,63,2048" fills all three fields; "255,63" converts two and is
            // refused.
            unsigned long long hidden = 0;
            if (sscanf(value(), "%u,%u,%llu", &x.heads, &x.sectors, &hidden) != 3)
                usage("--geometry wants H,S,HIDDEN");
            x.hidden = hidden;
            x.check_geometry = true;
        } else if (a == "--raid") {
            x.raid = true;
        } else if (a == "--stupid") {
            x.stupid = true;
        } else if (a == "--protected") {
            x.check_protection = true;
        } else if (a == "--once") {
            x.check_once = x.once_present = true;
            x.once = value();
        } else if (a == "--no-once") {
            // once_present keeps its default of false, which makes the check demand that the
            // record is absent. With neither option given, check_once stays false and the record
            // is not looked at.
            x.check_once = true;
        } else if (a == "--menu") {
            x.check_menu = x.menu_present = true;
            x.menu = value();
        } else if (a == "--no-menu") {
            x.check_menu = true;
        } else {
            usage(("unknown argument " + a).c_str());
        }
    }
    if (x.device.empty() || (x.kind != CHECK_BTRFS && x.loader_file.empty()))
        usage("--device and (except on btrfs) --file are required");

    install_report r = check_installation(x);
    for (const std::string &line : r.lines)
        printf("%s\n", line.c_str());
    for (const std::string &e : r.errors)
        printf("FAIL: %s\n", e.c_str());
    return r.errors.empty() ? 0 : 1;
}
