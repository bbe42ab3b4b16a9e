// The menu and its line editor on an 80x25 screen and a serial terminal,
// as the loader draws them through the console's firmware side.
#include <cstdio>
#include <cstring>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/console/standin.h"

extern "C" {
#include "images/loader/core/menu.h"
}

namespace {

// The screen's layout as an administrator sees it.
constexpr int ROW_ABOVE = 1, ROW_FIRST = 2, ROWS_SHOWN = 20, ROW_BELOW = 22, ROW_EDIT = 23,
              ROW_LAST = 24, TITLE_COL = 5, EDIT_WIDTH = 76;

struct entries {
    std::vector<boot_entry> list;
    menu m{};

    explicit entries(int n, const std::string &options = "quiet") : list(static_cast<size_t>(n))
    {
        for (int i = 0; i < n; ++i) {
            boot_entry &e = list[static_cast<size_t>(i)];
            snprintf(e.id, sizeof e.id, "entry-%02d", i + 1);
            snprintf(e.title, sizeof e.title, "Entry %02d", i + 1);
            snprintf(e.options, sizeof e.options, "%s", options.c_str());
            m.order[i] = i;
        }
        m.list = list.data();
        m.count = n;
        pc().reset();
    }
};

struct choice {
    int pos = -1, picked = -1, edited = -1;
    std::string cmdline;
};

choice choose(entries &e, int def, int timeout)
{
    char cmdline[ENTRY_OPTIONS_SIZE + 256] = {};
    choice c;
    c.pos = menu_choose(&e.m, def, timeout, cmdline, sizeof cmdline, &c.picked, &c.edited);
    c.cmdline = cmdline;
    return c;
}

size_t count(const std::string &s, const std::string &part)
{
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1))
        ++n;
    return n;
}

// The window over the list, read off the screen.
struct window_seen {
    int first = -1, last = -1, selected = -1, above = 0, below = 0;
    std::string fault; // empty when the rows are what a window must show
};

int sign_count(int row, const char *format)
{
    std::string t = pc().text(row);
    int n = 0;
    if (t.empty())
        return 0;
    return sscanf(t.c_str(), format, &n) == 1 ? n : -1;
}

window_seen read_window()
{
    window_seen w;
    for (int r = ROW_FIRST; r < ROW_FIRST + ROWS_SHOWN; ++r) {
        std::string t = pc().text(r);
        if (t.empty())
            break;
        int number = 0;
        if (t.size() <= TITLE_COL || sscanf(t.c_str() + TITLE_COL, "Entry %d", &number) != 1) {
            w.fault = "row " + std::to_string(r) + " is '" + t + "'";
            return w;
        }
        int pos = number - 1;
        if (w.first < 0)
            w.first = pos;
        else if (pos != w.last + 1)
            w.fault = "entry " + std::to_string(number) + " follows " + std::to_string(w.last + 1);
        w.last = pos;
        bool marked = t[0] == '>', inverse = pc().screen[r][TITLE_COL].attr == 0x70;
        if (marked != inverse)
            w.fault = "row " + std::to_string(r) + ": marker and colour disagree";
        if (marked)
            w.selected = pos;
    }
    w.above = sign_count(ROW_ABOVE, "  ^ %d more above");
    w.below = sign_count(ROW_BELOW, "  v %d more below");
    return w;
}

} // namespace

// Down through 40 entries to the last and up again: the selected entry is
// always on the screen, the signs count what is out of the window, and a
// move within the window redraws two rows, not the list.
TEST(console_menu, selection_stays_visible_through_forty_entries)
{
    entries e(40);
    for (int i = 0; i < 39; ++i)
        pc().key(KEY_DOWN);
    for (int i = 0; i < 39; ++i)
        pc().key(KEY_UP);
    pc().key(KEY_ENTER);
    int wait = 0, last_first = -1;
    size_t serial_before = 0;
    pc().on_wait = [&] {
        const int expected = wait <= 39 ? wait : 78 - wait;
        SCOPED_TRACE("after " + std::to_string(wait) + " keys");
        window_seen w = read_window();
        EXPECT_EQ(w.fault, "");
        EXPECT_EQ(w.selected, expected);
        EXPECT_EQ(w.last - w.first + 1, ROWS_SHOWN);
        EXPECT_EQ(w.above, w.first);
        EXPECT_EQ(w.below, 39 - w.last);
        EXPECT_EQ(pc().text(0), "TARVOKEN boot menu");
        std::string sent = pc().serial_out.substr(serial_before);
        if (wait > 0) {
            const size_t rows = w.first == last_first ? 2u : 2u + ROWS_SHOWN;
            EXPECT_EQ(count(sent, "\x1b[K"), rows) << "rows redrawn for one move";
        }
        last_first = w.first;
        serial_before = pc().serial_out.size();
        ++wait;
    };
    choice c = choose(e, 0, -1);
    EXPECT_EQ(wait, 79);
    EXPECT_EQ(c.pos, 0);
    EXPECT_EQ(c.picked, 1);
    EXPECT_FALSE(pc().ran_out);
}

// The keys that move the selection further, and a default out of the
// first screen.
TEST(console_menu, paging_keys_and_default_keep_selection_visible)
{
    struct move_case {
        int def;
        std::vector<int> keys;
        int chosen;
    };
    const move_case cases[] = {
        {0, {KEY_END}, 39},
        {0, {KEY_END, KEY_PAGEUP}, 19},
        {0, {KEY_PAGEDOWN}, 20},
        {0, {KEY_PAGEDOWN, KEY_PAGEDOWN, KEY_PAGEDOWN}, 39},
        {0, {KEY_END, KEY_HOME}, 0},
        {0, {KEY_UP, KEY_PAGEUP}, 0},
        {35, {}, 35},
        {35, {KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN, KEY_DOWN}, 39},
        {25, {'3'}, 2},
        {39, {KEY_PAGEUP, KEY_UP}, 18},
    };
    for (const move_case &mc : cases) {
        SCOPED_TRACE("default " + std::to_string(mc.def) + ", " + std::to_string(mc.keys.size()) +
                     " keys");
        entries e(40);
        for (int k : mc.keys)
            pc().key(k);
        pc().key(KEY_ENTER);
        window_seen w;
        pc().on_wait = [&] {
            w = read_window();
            EXPECT_EQ(w.fault, "");
            EXPECT_EQ(w.above, w.first);
            EXPECT_EQ(w.below, 39 - w.last);
        };
        choice c = choose(e, mc.def, -1);
        EXPECT_EQ(c.pos, mc.chosen);
        if (mc.keys.empty() || mc.keys.back() != '3') {
            EXPECT_EQ(w.selected, mc.chosen);
        }
    }
}

// A list shorter than the window shows no signs and no empty entry rows.
TEST(console_menu, short_list_has_no_signs)
{
    entries e(3);
    window_seen w;
    pc().on_wait = [&] { w = read_window(); };
    choice c = choose(e, 1, -1);
    EXPECT_EQ(w.fault, "");
    EXPECT_EQ(w.first, 0);
    EXPECT_EQ(w.last, 2);
    EXPECT_EQ(w.selected, 1);
    EXPECT_EQ(pc().text(ROW_ABOVE), "");
    EXPECT_EQ(pc().text(ROW_BELOW), "");
    EXPECT_EQ(pc().text(4), "  3  Entry 03");
    EXPECT_EQ(c.pos, 1);
    EXPECT_TRUE(pc().ran_out); // nothing was typed: the stand-in gave Enter
}

// A 300-byte command line edited in its middle: one screen row shows the
// part around the cursor, with signs for text out of sight, the cursor is
// on the character it edits, and nothing else on the screen changes.
TEST(console_menu, long_command_line_scrolls_sideways)
{
    std::string line;
    for (int i = 0; i < 300; ++i)
        line += static_cast<char>('a' + i % 26);
    entries e(2, line);
    pc().key('e');
    pc().key(KEY_HOME);
    for (int i = 0; i < 150; ++i)
        pc().key(KEY_RIGHT);
    for (int k : std::vector<int>{'X', 'Y', KEY_BACKSPACE, KEY_DELETE, KEY_LEFT, KEY_LEFT, KEY_END,
                                  '!', KEY_ENTER})
        pc().key(k);

    // What each key does to the text and the cursor, in the order typed
    // after 'e' (the first is the editor opening with the cursor at the end).
    std::string text = line;
    size_t cur = 0;
    std::vector<std::function<void()>> effects;
    effects.push_back([&] { cur = text.size(); });
    effects.push_back([&] { cur = 0; });
    for (int i = 0; i < 150; ++i)
        effects.push_back([&] { ++cur; });
    effects.push_back([&] { text.insert(cur++, 1, 'X'); });
    effects.push_back([&] { text.insert(cur++, 1, 'Y'); });
    effects.push_back([&] { text.erase(--cur, 1); });
    effects.push_back([&] { text.erase(cur, 1); });
    effects.push_back([&] { --cur; });
    effects.push_back([&] { --cur; });
    effects.push_back([&] { cur = text.size(); });
    effects.push_back([&] { text.insert(cur++, 1, '!'); });

    size_t wait = 0;
    std::vector<std::string> above_editor;
    pc().on_wait = [&] {
        if (wait++ == 0)
            return; // the menu, before 'e'
        ASSERT_LE(wait - 1, effects.size());
        effects[wait - 2]();
        SCOPED_TRACE("wait " + std::to_string(wait) + ", cursor at " + std::to_string(cur));
        std::vector<std::string> rows;
        for (int r = 0; r < ROW_EDIT - 1; ++r)
            rows.push_back(pc().text(r));
        if (above_editor.empty())
            above_editor = rows;
        EXPECT_EQ(rows, above_editor) << "the editor wrote outside its rows";
        EXPECT_EQ(pc().text(ROW_EDIT - 1),
                  "Edit the command line for this boot; Enter boots, Esc goes back.");
        EXPECT_EQ(pc().text(ROW_LAST), "");
        ASSERT_EQ(pc().cursor_row, ROW_EDIT);
        ASSERT_GE(pc().cursor_col, 2);
        ASSERT_LT(pc().cursor_col, 2 + EDIT_WIDTH);
        ASSERT_LE(static_cast<size_t>(pc().cursor_col - 2), cur);
        const size_t off = cur - static_cast<size_t>(pc().cursor_col - 2);
        std::string row = pc().text(ROW_EDIT);
        EXPECT_EQ(row.substr(0, 2), off ? "><" : "> ");
        EXPECT_EQ(row.substr(2, EDIT_WIDTH), text.substr(off, EDIT_WIDTH));
        EXPECT_EQ(row.size() > 2 + EDIT_WIDTH, text.size() > off + EDIT_WIDTH);
        if (row.size() > 2 + EDIT_WIDTH) {
            EXPECT_EQ(row.substr(2 + EDIT_WIDTH), ">");
        }
    };
    choice c = choose(e, 0, -1);
    EXPECT_EQ(c.edited, 1);
    EXPECT_EQ(c.cmdline, line.substr(0, 150) + "X" + line.substr(151) + "!");
    EXPECT_EQ(c.cmdline, text);
    EXPECT_EQ(wait, effects.size() + 1);
    EXPECT_FALSE(pc().ran_out);
}

// Keys a terminal sends as escape sequences that the editor has no use for
// (Page Up, F5, F1) are read whole and change nothing; those it has a use
// for work with their modifiers.
TEST(console_menu, editor_ignores_unknown_escape_sequences)
{
    entries e(1, "ro quiet");
    pc().type("e");
    pc().type("\x1b[5~\x1b[15~\x1bOP\x1b[6~\x1b[1;5D", 1);
    pc().type("X\r", 2);
    choice c = choose(e, 0, -1);
    EXPECT_EQ(c.edited, 1);
    EXPECT_EQ(c.cmdline, "ro quieXt");
    EXPECT_TRUE(pc().serial_in.empty());
    EXPECT_FALSE(pc().ran_out);
}

namespace {

std::string line_bytes;

int next_byte(int soon)
{
    (void)soon;
    if (line_bytes.empty())
        return KEY_NONE;
    int b = static_cast<unsigned char>(line_bytes[0]);
    line_bytes.erase(0, 1);
    return b;
}

} // namespace

// What a terminal sends, as keys: every sequence is read to its end.
TEST(console_menu, serial_bytes_become_keys)
{
    struct key_case {
        const char *bytes;
        std::vector<int> keys;
    };
    const key_case cases[] = {
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
        {"\x1bOA\x1bOH\x1bOF", {KEY_UP, KEY_HOME, KEY_END}},
        {"\x1b[1~\x1b[7~\x1b[4~\x1b[8~\x1b[3~", {KEY_HOME, KEY_HOME, KEY_END, KEY_END, KEY_DELETE}},
        {"\x1b[5~\x1b[6~", {KEY_PAGEUP, KEY_PAGEDOWN}},
        {"\x1b[15~a\x1b[24~b", {KEY_NONE, 'a', KEY_NONE, 'b'}},
        {"\x1bOPc\x1bOSd", {KEY_NONE, 'c', KEY_NONE, 'd'}},
        {"\x1b[1;5A\x1b[3;2~", {KEY_UP, KEY_DELETE}},
        {"\x1b[200~x", {KEY_NONE, 'x'}},
        {"\x1b", {KEY_ESC}},
        {"\r\nq\n\r\r", {KEY_ENTER, KEY_NONE, 'q', KEY_ENTER, KEY_ENTER, KEY_ENTER}},
        {"\x7f\x08", {KEY_BACKSPACE, KEY_BACKSPACE}},
    };
    for (const key_case &kc : cases) {
        SCOPED_TRACE(kc.bytes + 1);
        line_bytes = kc.bytes;
        next_byte(0); // leaves the last byte of the previous case behind
        line_bytes = std::string("z") + kc.bytes;
        std::vector<int> got;
        while (!line_bytes.empty())
            got.push_back(console_serial_key(next_byte));
        EXPECT_EQ(got[0], 'z');
        got.erase(got.begin());
        EXPECT_EQ(got, kc.keys);
    }
}

// Titles in UTF-8: one screen cell per character, code page 437 where it
// has the character, a plain stand-in otherwise; the terminal gets the
// UTF-8 as it is.
TEST(console_menu, utf8_titles_one_cell_per_character)
{
    struct title_case {
        std::string title;
        std::string cells; // code page 437
        bool valid;        // the terminal gets the title's bytes as they are
    };
    const title_case cases[] = {
        {"D\xc3\xa9"
         "bian GNU/Linux",
         "D\x82"
         "bian GNU/Linux",
         true},
        {"Debian \xe2\x80\x94 6.1 \xe2\x80\x93 rescue", "Debian - 6.1 - rescue", true},
        {"\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x88\x92"
         "1",
         "?quoted? -1", true},
        {"na\xc3\xafve \xce\xa9mega \xc3\x9f 25\xc2\xb0",
         "na\x8bve \xea"
         "mega \xe1 25\xf8",
         true},
        {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x90\xa7", "?? ?", true},
        {"cut \xc3", "cut ?", false},
        {"\xff"
         "b \xe2\x80"
         "x \x80",
         "?b ?x ?", false},
    };
    for (const title_case &tc : cases) {
        SCOPED_TRACE(tc.cells);
        entries e(1);
        snprintf(e.list[0].title, sizeof e.list[0].title, "%s", tc.title.c_str());
        std::string row;
        pc().on_wait = [&] { row = pc().text(ROW_FIRST); };
        choose(e, 0, -1);
        EXPECT_EQ(row, "> 1  " + tc.cells);
        if (tc.valid) {
            EXPECT_NE(pc().serial_out.find(tc.title), std::string::npos);
        }
    }

    // A title longer than the row ends at the screen's edge, counted in
    // the cells drawn, not bytes: a character is one cell, and so is each
    // byte that belongs to no character (a stray continuation byte, a
    // byte no UTF-8 sequence starts with).
    struct long_case {
        const char *what;
        std::string title;
        std::string cells;
    };
    const int room = CONSOLE_COLS - 6;
    std::string accents(60, 'a'), strays = "title", invalid, extra, extra_cells;
    for (int i = 0; i < 30; ++i)
        accents += "\xc3\xa9";
    strays += std::string(100, '\x80');
    for (int i = 0; i < 50; ++i)
        invalid += "\xff\xbf";
    for (int i = 0; i < 40; ++i)
        extra += "\xc3\xa9\xa9"; // a character, then one continuation byte too many
    for (int i = 0; i < room / 2; ++i)
        extra_cells += "\x82?";
    const long_case long_cases[] = {
        {"two-byte characters", accents, std::string(60, 'a') + std::string(room - 60, '\x82')},
        {"stray continuation bytes", strays, "title" + std::string(room - 5, '?')},
        {"invalid and stray bytes", invalid, std::string(room, '?')},
        {"characters with a byte too many", extra, extra_cells},
    };
    for (const long_case &lc : long_cases) {
        SCOPED_TRACE(lc.what);
        entries e(2);
        snprintf(e.list[0].title, sizeof e.list[0].title, "%s", lc.title.c_str());
        snprintf(e.list[1].title, sizeof e.list[1].title, "next");
        std::string row, below;
        pc().on_wait = [&] {
            row = pc().text(ROW_FIRST);
            below = pc().text(ROW_FIRST + 1);
        };
        choose(e, 0, -1);
        EXPECT_EQ(row, "> 1  " + lc.cells);
        EXPECT_EQ(below, "  2  next");
    }
}

// The countdown runs to a deadline in milliseconds of the BIOS clock: an
// hour ends within a timer tick of an hour, though each wait for a key
// ends at a tick, and every second is shown once.
TEST(console_menu, countdown_ends_on_time)
{
    entries e(3);
    std::vector<std::string> shown;
    pc().on_wait = [&] {
        std::string t = pc().text(ROW_LAST);
        if (shown.empty() || shown.back() != t)
            shown.push_back(t);
    };
    choice c = choose(e, 2, 3600);
    EXPECT_EQ(c.pos, 2);
    EXPECT_EQ(c.picked, 0);
    EXPECT_GE(pc().clock_ms(), 3600u * 1000);
    EXPECT_LE(pc().clock_ms(), 3600u * 1000 + 55);
    ASSERT_EQ(shown.size(), 3600u);
    EXPECT_EQ(shown.front(), "Booting the selected entry in 3600 s.");
    EXPECT_EQ(shown[1], "Booting the selected entry in 3599 s.");
    EXPECT_EQ(shown.back(), "Booting the selected entry in 1 s.");
}

// A key stops the countdown, clears its row and counts as a choice.
TEST(console_menu, key_stops_countdown)
{
    entries e(3);
    pc().key(KEY_DOWN, 46); // about 2.5 s in
    std::string last_row;
    int waits_after = 0;
    pc().on_wait = [&] {
        if (pc().ticks >= 46) {
            ++waits_after;
            last_row = pc().text(ROW_LAST);
        }
    };
    choice c = choose(e, 0, 5);
    EXPECT_EQ(c.pos, 1);
    EXPECT_EQ(c.picked, 1);
    EXPECT_EQ(waits_after, 1);
    EXPECT_EQ(last_row, "");
    EXPECT_LT(pc().clock_ms(), 3000u);
}
