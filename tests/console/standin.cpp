#include "tests/console/standin.h"

#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include "images/loader/bios/bios.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"
}

namespace {

standin machine;

void scroll_if_needed(standin &m)
{
    if (m.row < CONSOLE_ROWS)
        return;
    for (int r = 0; r + 1 < CONSOLE_ROWS; ++r)
        for (int c = 0; c < CONSOLE_COLS; ++c)
            m.screen[r][c] = m.screen[r + 1][c];
    for (int c = 0; c < CONSOLE_COLS; ++c)
        m.screen[CONSOLE_ROWS - 1][c] = standin::cell{};
    m.row = CONSOLE_ROWS - 1;
}

void put_cell(uint8_t ch)
{
    standin &m = machine;
    m.screen[m.row][m.col] = {ch, m.attr};
    if (++m.col == CONSOLE_COLS) {
        m.col = 0;
        ++m.row;
    }
    scroll_if_needed(m);
}

// The serial line: bytes that have come in, and with soon set, those due
// within two ticks.
int serial_byte(int soon)
{
    standin &m = machine;
    for (int wait = 0; m.serial_in.empty() && soon && wait < 3; ++wait) {
        if (!m.inputs.empty() && m.inputs.front().at_tick <= m.ticks &&
            m.inputs.front().key == KEY_NONE) {
            m.serial_in.insert(m.serial_in.end(), m.inputs.front().serial.begin(),
                               m.inputs.front().serial.end());
            m.inputs.pop_front();
        } else {
            ++m.ticks;
        }
    }
    if (m.serial_in.empty())
        return KEY_NONE;
    int b = static_cast<unsigned char>(m.serial_in.front());
    m.serial_in.pop_front();
    return b;
}

// What has arrived by now: a keyboard key, or a key from the serial bytes.
int arrived_key()
{
    standin &m = machine;
    while (!m.inputs.empty() && m.inputs.front().at_tick <= m.ticks) {
        standin::input in = m.inputs.front();
        m.inputs.pop_front();
        if (in.key != KEY_NONE)
            return in.key;
        m.serial_in.insert(m.serial_in.end(), in.serial.begin(), in.serial.end());
    }
    while (!m.serial_in.empty()) {
        int k = console_serial_key(serial_byte);
        if (k != KEY_NONE)
            return k;
    }
    return KEY_NONE;
}

// The loader's heap: blocks that live until the mark they follow is
// released.
std::vector<std::unique_ptr<unsigned char[]>> heap;

} // namespace

standin &pc() { return machine; }

void standin::reset() { *this = standin{}; }

std::string standin::text(int r) const
{
    std::string s;
    for (int c = 0; c < CONSOLE_COLS; ++c)
        s += static_cast<char>(screen[r][c].ch);
    return s.substr(0, s.find_last_not_of(' ') + 1);
}

uint32_t standin::clock_ms() const
{
    return static_cast<uint32_t>((ticks * BIOS_TICK_MS_Q16) >> 16);
}

extern "C" {

void console_init(void) { machine.reset(); }

void console_putc(char c)
{
    standin &m = machine;
    if (c == '\n') {
        m.col = 0;
        ++m.row;
        scroll_if_needed(m);
        m.serial_out += "\r\n";
        return;
    }
    put_cell(static_cast<uint8_t>(c));
    m.serial_out += c;
}

void console_glyph(uint32_t ch, const char *utf8, uint32_t n)
{
    put_cell(console_cp437(ch));
    machine.serial_out.append(utf8, n);
}

void console_flush(void)
{
    machine.cursor_row = machine.row;
    machine.cursor_col = machine.col;
}

void console_clear(void)
{
    for (auto &r : machine.screen)
        for (auto &c : r)
            c = standin::cell{};
    console_goto(0, 0);
    machine.serial_out += "\x1b[2J";
}

void console_goto(int row, int col)
{
    machine.row = row;
    machine.col = col;
    console_flush();
    machine.serial_out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

void console_clear_eol(void)
{
    for (int c = machine.col; c < CONSOLE_COLS; ++c)
        machine.screen[machine.row][c] = standin::cell{};
    machine.serial_out += "\x1b[K";
}

void console_attr(uint8_t attr)
{
    if (attr != machine.attr)
        machine.serial_out += attr == 0x07 ? "\x1b[m" : "\x1b[7m";
    machine.attr = attr;
}

int console_getkey(int32_t ms)
{
    standin &m = machine;
    if (m.on_wait)
        m.on_wait();
    uint32_t start = console_clock_ms();
    for (;;) {
        int k = arrived_key();
        if (k != KEY_NONE)
            return k;
        if (ms >= 0 && console_clock_ms() - start >= static_cast<uint32_t>(ms))
            return KEY_NONE;
        if (ms < 0 && m.inputs.empty()) {
            m.ran_out = true;
            return KEY_ENTER;
        }
        ++m.ticks; // the BIOS idles until the next timer tick
    }
}

uint32_t console_clock_ms(void) { return machine.clock_ms(); }

int console_key_held(void)
{
    return machine.held || !machine.serial_in.empty() ||
           (!machine.inputs.empty() && machine.inputs.front().at_tick <= machine.ticks);
}

void *heap_alloc(uint32_t size)
{
    heap.emplace_back(new unsigned char[size ? size : 1]());
    return heap.back().get();
}

uint32_t heap_mark(void) { return static_cast<uint32_t>(heap.size()); }

void heap_release(uint32_t mark) { heap.resize(mark); }

void *firmware_menu_memory(uint32_t size)
{
    static std::unique_ptr<unsigned char[]> memory;
    static uint32_t memory_size;
    if (!memory) {
        memory.reset(new unsigned char[size]());
        memory_size = size;
    }
    return size <= memory_size ? memory.get() : nullptr;
}

// The BIOS's automatic entries read other disks' boot sectors: none here.
void firmware_auto_entries(struct fs_volume *, int, struct menu *) {}

// The UEFI build looks for unified kernel images on the start volume only,
// and Secure Boot is off.
int firmware_uki_volume(int i) { return i == 0; }
int firmware_secure_boot(void) { return 0; }

} // extern "C"
