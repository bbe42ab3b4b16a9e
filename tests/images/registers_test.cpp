// The boot-time images use only general registers: no instruction of the C
// code of either loader (the BIOS one's objects, the EFI application's)
// names a floating-point or vector register, which the firmware does not
// set up for its programs (and a compiler would use for copies and
// zeroing).
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch.h"

TEST(LoaderRegisters, GeneralRegistersOnly)
{
    ASSERT_TRUE(require_tool("objdump"));
    int objects = 0;
    for (const char *dir : {BIOS_OBJECTS, EFI_OBJECTS})
        for (const auto &f : std::filesystem::directory_iterator(dir)) {
            const std::string path = f.path().string();
            const auto ends = [&](const std::string &tail) {
                return path.size() > tail.size() &&
                       !path.compare(path.size() - tail.size(), tail.size(), tail);
            };
            if (!ends(".c.o") && !ends(".c.obj")) // the C code (entry.o is 16-bit too)
                continue;
            SCOPED_TRACE(path);
            ++objects;
            std::string out;
            ASSERT_EQ(run_command("objdump -d --no-show-raw-insn " + shell_quote(path), &out), 0)
                << out;
            std::istringstream lines(out);
            int found = 0;
            for (std::string line; std::getline(lines, line);)
                for (const char *reg : {"%xmm", "%ymm", "%zmm", "%st", "%mm"})
                    if (line.find(reg) != std::string::npos && found++ < 5)
                        ADD_FAILURE() << line;
            EXPECT_EQ(found, 0) << "instructions on floating-point or vector registers";
        }
    EXPECT_GT(objects, 30) << "the loaders' objects were not found";
}
