// The gate before the menu's command-line editor, on the stand-in PC of
// tests/console: "editor no" refuses with its reason, a password is asked
// with stars shown, a wrong one or Esc leads back to the menu, the right
// one opens the editor and stays good for the rest of the boot. The help
// row names "e" only where it can edit.
#include <gtest/gtest.h>

#include <cstring>

#include "installer/cli/editor_password.h"
#include "tests/console/standin.h"

extern "C" {
#include "images/loader/core/menu.h"
}

namespace {

struct one_entry {
    boot_entry e{};
    menu m{};
    one_entry()
    {
        snprintf(e.id, sizeof e.id, "debian");
        snprintf(e.title, sizeof e.title, "Debian");
        snprintf(e.options, sizeof e.options, "quiet");
        m.list = &e;
        m.count = 1;
        pc().reset();
    }
    int choose(std::string *cmdline, int *edited)
    {
        char line[ENTRY_OPTIONS_SIZE + 256] = {};
        int picked = 0;
        int pos = menu_choose(&m, 0, -1, line, sizeof line, &picked, edited);
        *cmdline = line;
        return pos;
    }
};

size_t count(const std::string &s, const std::string &part)
{
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

TEST(editor_gate, editor_no_and_the_password)
{
    one_entry x;
    std::string line;
    int edited = -1;
    x.m.conf.editor_off = true;
    pc().type("e");
    pc().type("x", 5);
    pc().type("\r", 10);
    EXPECT_EQ(x.choose(&line, &edited), 0);
    EXPECT_EQ(edited, 0);
    EXPECT_NE(
        pc().serial_out.find("The command line cannot be edited here (editor no in loader.conf)."),
        std::string::npos);
    EXPECT_EQ(pc().serial_out.find("Edit the command line"), std::string::npos);
    EXPECT_FALSE(pc().ran_out);

    // A form that is not one locks the editor too.
    one_entry bad;
    snprintf(bad.m.conf.editor_password, sizeof bad.m.conf.editor_password, "!");
    pc().type("e");
    pc().type("x", 5);
    pc().type("\r", 10);
    EXPECT_EQ(bad.choose(&line, &edited), 0);
    EXPECT_EQ(edited, 0);
    EXPECT_NE(pc().serial_out.find("The editor password in loader.conf is not valid"),
              std::string::npos);

    // A wrong password (keys typed during the pause that follows are
    // dropped), then Esc at the prompt, then the right one.
    one_entry p;
    std::string form = editor_password_form("pw", 1000);
    snprintf(p.m.conf.editor_password, sizeof p.m.conf.editor_password, "%s", form.c_str());
    pc().type("e");
    pc().type("bad\r", 2);
    pc().type("e", 10); // during the pause: dropped
    pc().type("e", 60);
    pc().type("\x1b", 62); // alone: the next bytes come well after it
    pc().type("e", 80);
    pc().type("pw\r", 82);
    pc().type("X\r", 86);
    EXPECT_EQ(p.choose(&line, &edited), 0);
    EXPECT_EQ(edited, 1);
    EXPECT_EQ(line, "quietX");
    const std::string &out = pc().serial_out;
    EXPECT_EQ(count(out, "Password: "), 3u);
    EXPECT_EQ(count(out, "Wrong password."), 1u);
    EXPECT_NE(out.find("***"), std::string::npos) << "the wrong password as stars";
    EXPECT_EQ(out.find("bad"), std::string::npos) << "the password must not be shown";
    EXPECT_EQ(count(out, "Edit the command line"), 1u);

    // Good for the rest of the boot: no second question.
    one_entry again;
    snprintf(again.m.conf.editor_password, sizeof again.m.conf.editor_password, "%s", form.c_str());
    pc().type("e");
    pc().type("Y\r", 2);
    EXPECT_EQ(again.choose(&line, &edited), 0);
    EXPECT_EQ(line, "quietY");
    EXPECT_EQ(pc().serial_out.find("Password: "), std::string::npos);
}

// The help row of a menu left at once with Enter.
std::string help_row(one_entry &x)
{
    std::string line;
    int edited = -1;
    pc().type("\r");
    x.choose(&line, &edited);
    return pc().serial_out;
}

TEST(editor_gate, help_row_names_e_only_where_it_edits)
{
    const std::string edits = "Up and down or 1-9 choose, Enter boots, e edits the command line.";
    const std::string no_e = "Up and down or 1-9 choose, Enter boots.";
    one_entry open;
    EXPECT_NE(help_row(open).find(edits), std::string::npos);

    one_entry off;
    off.m.conf.editor_off = true;
    std::string out = help_row(off);
    EXPECT_NE(out.find(no_e), std::string::npos);
    EXPECT_EQ(out.find("e edits"), std::string::npos);

    one_entry bad;
    snprintf(bad.m.conf.editor_password, sizeof bad.m.conf.editor_password, "!");
    out = help_row(bad);
    EXPECT_NE(out.find(no_e), std::string::npos);
    EXPECT_EQ(out.find("e edits"), std::string::npos);

    one_entry locked;
    std::string form = editor_password_form("pw", 1000);
    snprintf(locked.m.conf.editor_password, sizeof locked.m.conf.editor_password, "%s",
             form.c_str());
    EXPECT_NE(help_row(locked).find(edits), std::string::npos);
}

} // namespace
