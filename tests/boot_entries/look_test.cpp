// loader.conf's keys for the EFI loader's graphical menu: what is taken,
// and values that are not understood left at their defaults.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include "images/entries/entries.h"
}

namespace {

// Runs one loader.conf text through loader_conf_parse and hands back only the menu part of the
// result. The tests below compare its fields for absent keys, accepted values and rejected ones.
loader_look look(const std::string &text)
{
    loader_conf c;
    // Filled with a non-zero pattern so that a default the parser failed to write shows up as 0x5a
    // bytes instead of passing as 0 or "" by luck.
    memset(&c, 0x5a, sizeof c);
    loader_conf_parse(&c, text.data(), static_cast<uint32_t>(text.size()));
    return c.look;
}

TEST(LoaderConf, GraphicalMenuKeys)
{
    loader_look none = look("default x\ntimeout 3\n");
    EXPECT_STREQ(none.background, "");
    EXPECT_EQ(none.background_mode, LOOK_FILL);
    // -1 marks an unset colour, since 0 is what black (000000) would give.
    EXPECT_EQ(none.color_normal, -1);
    EXPECT_EQ(none.color_highlight, -1);
    EXPECT_EQ(none.color_background, -1);
    EXPECT_EQ(none.font_scale, 0);
    EXPECT_EQ(none.console_mode, CONSOLE_MODE_KEEP);

    // The space inside the file name is kept, while the blanks before the value and the trailing "
    // \r" are dropped. Hex digits count in either case.
    loader_look all = look("background  /loader/my picture.jpg \r\nbackground-mode center\n"
                           "color-normal FFee00\ncolor-highlight 0000ff\ncolor-background 102030\n"
                           "font-scale 3\nconsole-mode max\n");
    EXPECT_STREQ(all.background, "/loader/my picture.jpg");
    EXPECT_EQ(all.background_mode, LOOK_CENTER);
    EXPECT_EQ(all.color_normal, 0xffee00);
    EXPECT_EQ(all.color_highlight, 0x0000ff);
    EXPECT_EQ(all.color_background, 0x102030);
    EXPECT_EQ(all.font_scale, 3);
    EXPECT_EQ(all.console_mode, CONSOLE_MODE_MAX);

    // Numbers outside the range (256, -1) and a wrongly cased word leave the default. In the last
    // row the bad second line keeps the 1 already set.
    struct {
        const char *text;
        int console_mode;
    } modes[] = {{"console-mode 0", 0},
                 {"console-mode 2", 2},
                 {"console-mode auto", CONSOLE_MODE_AUTO},
                 {"console-mode keep", CONSOLE_MODE_KEEP},
                 {"console-mode 256", CONSOLE_MODE_KEEP},
                 {"console-mode -1", CONSOLE_MODE_KEEP},
                 {"console-mode Max", CONSOLE_MODE_KEEP},
                 {"console-mode 1\nconsole-mode x", 1}};
    for (const auto &m : modes)
        EXPECT_EQ(look(m.text).console_mode, m.console_mode) << m.text;

    // Values that are not understood change nothing.
    loader_look bad = look("color-normal 12345\ncolor-highlight 1234567\ncolor-background 00gg00\n"
                           "font-scale 17\nfont-scale x\nbackground-mode stretch\n"
                           "background " +
                           std::string(ENTRY_PATH_SIZE, 'p') + "\n");
    // Five digits, seven digits and a non-hex letter are each refused.
    EXPECT_EQ(bad.color_normal, -1);
    EXPECT_EQ(bad.color_highlight, -1);
    EXPECT_EQ(bad.color_background, -1);
    EXPECT_EQ(bad.font_scale, 0);
    EXPECT_EQ(bad.background_mode, LOOK_FILL);
    // The overlong path is dropped whole, not cut to fit.
    EXPECT_STREQ(bad.background, "");
}

} // namespace
