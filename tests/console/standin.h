// A stand-in for the PC firmware under the loader's console and menu: the
// functions under "Firmware side" in images/loader/core/console.h, the
// loader's heap and the menu's memory. It only records and replays what a
// PC would: an 80x25 grid of text cells with a cursor, the bytes a serial
// terminal receives (the same ANSI sequences the BIOS side sends), keys
// from the keyboard or bytes from the serial line, each due at a time, and
// a clock that advances one BIOS timer tick while the loader waits.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

extern "C" {
#include "images/loader/core/console.h"
}

struct standin {
    struct cell {
        uint8_t ch = ' ';
        uint8_t attr = 0x07;
    };
    // Something the loader can read: a key as the keyboard gives it, or
    // bytes that come in on the serial line, due once the clock reaches at.
    struct input {
        uint64_t at_tick = 0;
        int key = KEY_NONE;
        std::string serial;
    };

    cell screen[CONSOLE_ROWS][CONSOLE_COLS];
    int row = 0, col = 0;               // where the next character goes
    int cursor_row = 0, cursor_col = 0; // the visible cursor, as flushed
    uint8_t attr = 0x07;
    std::string serial_out;     // everything sent to the terminal
    std::deque<input> inputs;   // still to come, in order
    std::deque<char> serial_in; // serial bytes that have arrived
    uint64_t ticks = 0;
    bool held = false; // a shift key is held
    // The loader waited for ever with nothing left to come: it got Enter.
    bool ran_out = false;
    // Called each time the loader asks for a key, before it gets one.
    std::function<void()> on_wait;

    // Back to a blank screen, no input, the clock at zero.
    void reset();
    void key(int k, uint64_t at_tick = 0) { inputs.push_back({at_tick, k, ""}); }
    void type(const std::string &bytes, uint64_t at_tick = 0)
    {
        inputs.push_back({at_tick, KEY_NONE, bytes});
    }

    // Row r of the screen as text (trailing blanks dropped).
    std::string text(int r) const;
    uint32_t clock_ms() const;
};

// The one machine the console functions act on.
standin &pc();
