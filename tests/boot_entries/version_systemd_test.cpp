// The loader's version comparison against Debian's systemd-analyze
// compare-versions, over a generated table of pairs around the marks
// "~-^.", digits, letters and skipped characters. Without systemd-analyze
// the test fails and says so.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "images/entries/entries.h"
}

extern char **environ;

namespace {

const char *const tool = "/usr/bin/systemd-analyze";

// Pieces the strings are made of: every mark, digit runs with and without
// leading zeros, letter runs of both cases and prefixes of each other, and
// characters the comparison skips.
const char *const pieces[] = {"~", "-", "^", ".",  "0",   "1", "01", "10", "9", "00",
                              "a", "b", "B", "rc", "rca", "_", "!",  "+",  "",  "~~"};

// A string of 0 to 4 pieces, drawn with the generator's raw output, so that
// the table is the same on every machine.
std::string draw(std::mt19937 &g)
{
    std::string s;
    const uint32_t n = g() % 5, count = sizeof pieces / sizeof pieces[0];
    for (uint32_t i = 0; i < n; ++i)
        s += pieces[g() % count];
    return s;
}

// Pairs of independent strings, and pairs sharing a prefix whose tails
// differ, where the order is decided at the end of a string.
std::vector<std::pair<std::string, std::string>> table(size_t n)
{
    std::mt19937 g(20240524);
    std::vector<std::pair<std::string, std::string>> pairs;
    while (pairs.size() < n) {
        std::string prefix = pairs.size() % 2 ? draw(g) : "";
        pairs.emplace_back(prefix + draw(g), prefix + draw(g));
    }
    return pairs;
}

// Starts systemd-analyze compare-versions -- a b; its pid or -1.
pid_t start(const std::string &a, const std::string &b)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {tool, "compare-versions", "--", a, b};
    std::vector<char *> argv;
    for (auto &s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    int r = posix_spawn(&pid, tool, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return r == 0 ? pid : -1;
}

// The tool's answer as -1, 0 or 1 (exit status 12, 0 or 11); 2 when it
// gave none of these.
int finish(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return 2;
    switch (WEXITSTATUS(status)) {
    case 12: return -1;
    case 0: return 0;
    case 11: return 1;
    default: return 2;
    }
}

} // namespace

TEST(VersionCmp, MatchesSystemdAnalyze)
{
    ASSERT_EQ(access(tool, X_OK), 0)
        << "missing " << tool << " (Debian package systemd): the comparison cannot be checked";
    const auto pairs = table(1600);
    const size_t batch = 16;
    size_t differ = 0;
    for (size_t at = 0; at < pairs.size(); at += batch) {
        std::vector<pid_t> pids;
        for (size_t i = at; i < at + batch && i < pairs.size(); ++i)
            pids.push_back(start(pairs[i].first, pairs[i].second));
        for (size_t k = 0; k < pids.size(); ++k) {
            const auto &[a, b] = pairs[at + k];
            ASSERT_GT(pids[k], 0) << "cannot start " << tool;
            int want = finish(pids[k]);
            ASSERT_NE(want, 2) << tool << " gave no answer for '" << a << "' '" << b << "'";
            int got = entry_version_cmp(a.c_str(), b.c_str());
            if (got != want && ++differ <= 20)
                ADD_FAILURE() << "'" << a << "' against '" << b << "': " << got
                              << ", systemd-analyze " << want;
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << pairs.size() << " pairs";
}
