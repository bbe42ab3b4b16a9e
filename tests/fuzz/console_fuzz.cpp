// The console's key parser and the menu's line editor on the stand-in PC of
// tests/console. The input: a byte for the number of entries, a byte for
// the size of the command-line buffer, the entries' options up to a NUL,
// then what comes in on the serial line. The bytes first go through
// console_serial_key alone (every result a key the menu knows or a
// character), then, typed a few at a time, into the menu and its editor: the
// choice is an entry, an edited command line ends within its buffer, and no text
// lands outside the screen.
#include <cstring>
#include <string>
#include <vector>

#include "tests/console/standin.h"

extern "C" {
#include "images/loader/core/menu.h"
}

namespace {

std::string serial;
size_t serial_at;

int serial_byte(int soon)
{
    (void)soon;
    return serial_at < serial.size() ? static_cast<unsigned char>(serial[serial_at++]) : KEY_NONE;
}

bool known_key(int k)
{
    return k == KEY_NONE || (k >= 0 && k < 0x100) || (k >= KEY_UP && k <= KEY_PAGEDOWN);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int n = data[0] % ENTRIES_MAX + 1;
    const uint32_t cmdline_size = data[1] * 8u + 1;
    size_t at = 2;
    std::string options;
    while (at < size && data[at] && options.size() < ENTRY_OPTIONS_SIZE - 1)
        options += static_cast<char>(data[at++]);
    ++at;
    serial.assign(reinterpret_cast<const char *>(data) + (at < size ? at : size),
                  at < size ? size - at : 0);

    serial_at = 0;
    for (int guard = 0; serial_at < serial.size(); ++guard) {
        const size_t before = serial_at;
        if (!known_key(console_serial_key(serial_byte)) || serial_at == before)
            __builtin_trap(); // an unknown key, or a byte read by nothing
        if (guard > 1 << 20)
            __builtin_trap();
    }

    static std::vector<boot_entry> list(ENTRIES_MAX);
    static menu m;
    memset(&m, 0, sizeof m);
    for (int i = 0; i < n; ++i) {
        boot_entry &e = list[static_cast<size_t>(i)];
        memset(&e, 0, sizeof e);
        snprintf(e.id, sizeof e.id, "entry-%02d", i);
        snprintf(e.title, sizeof e.title, "Entry %02d", i);
        memcpy(e.options, options.data(), options.size());
        m.order[i] = i;
    }
    m.list = list.data();
    m.count = n;
    pc().reset();
    for (size_t i = 0; i < serial.size(); i += 7)
        pc().type(serial.substr(i, 7), i / 7);
    std::vector<char> cmdline(cmdline_size, '\x55');
    int picked = -1, edited = -1;
    const int pos = menu_choose(&m, 0, -1, cmdline.data(), cmdline_size, &picked, &edited);
    if (pos < 0 || pos >= n || (edited && !memchr(cmdline.data(), 0, cmdline_size)))
        __builtin_trap();
    if (pc().row < 0 || pc().row >= CONSOLE_ROWS || pc().col < 0 || pc().col > CONSOLE_COLS)
        __builtin_trap();
    return 0;
}
