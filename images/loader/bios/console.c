#include "images/loader/core/console.h"

#include "images/loader/bios/bios.h"

enum { COLS = 80, ROWS = 25 };
#define VGA ((volatile uint16_t *)0xb8000)

static struct {
    int row, col;
    uint8_t attr;
    uint16_t com; /* serial port base, 0 when there is none */
    int early;    /* 0x100 | a byte read before the FIFO was on, or 0 */
} con;

static void screen_cursor(void)
{
    uint16_t pos = (uint16_t)(con.row * COLS + con.col);
    outb(0x3d4, 0x0f);
    outb(0x3d5, (uint8_t)pos);
    outb(0x3d4, 0x0e);
    outb(0x3d5, (uint8_t)(pos >> 8));
}

static void screen_scroll(void)
{
    for (int i = 0; i < (ROWS - 1) * COLS; ++i)
        VGA[i] = VGA[i + COLS];
    for (int i = (ROWS - 1) * COLS; i < ROWS * COLS; ++i)
        VGA[i] = 0x0720;
    con.row = ROWS - 1;
}

static void screen_cell(uint8_t ch)
{
    VGA[con.row * COLS + con.col] = (uint16_t)(ch | con.attr << 8);
    if (++con.col == COLS) {
        con.col = 0;
        ++con.row;
    }
}

static void screen_putc(char c)
{
    if (c == '\n') {
        con.col = 0;
        ++con.row;
    } else {
        screen_cell((uint8_t)c);
    }
    if (con.row == ROWS)
        screen_scroll();
}

static void serial_out(uint8_t b)
{
    if (!con.com)
        return;
    /* Bounded: a port that never drains must not stop the loader. */
    for (uint32_t spin = 0; spin < 1000000; ++spin)
        if (inb((uint16_t)(con.com + 5)) & 0x20)
            break;
    outb(con.com, b);
}

static void serial_str(const char *s)
{
    while (*s)
        serial_out((uint8_t)*s++);
}

static void serial_number(int v)
{
    if (v >= 10)
        serial_number(v / 10);
    serial_out((uint8_t)('0' + v % 10));
}

void console_init(void)
{
    struct bios_regs r = {0};
    r.eax = 0x0003; /* 80x25 text, cleared */
    bios_int(0x10, &r);
    con.row = con.col = 0;
    con.attr = 0x07;
    screen_cursor();

    con.com = *(volatile uint16_t *)0x400;
    if (con.com && inb((uint16_t)(con.com + 5)) == 0xff)
        con.com = 0; /* nothing answers there */
    if (con.com) {
        /* A byte that came before the loader (turning the FIFO on drops
         * it) still counts as a key. */
        if (inb((uint16_t)(con.com + 5)) & 0x01)
            con.early = inb(con.com) | 0x100;
        outb((uint16_t)(con.com + 1), 0x00); /* no interrupts */
        outb((uint16_t)(con.com + 3), 0x80); /* 115200 baud */
        outb(con.com, 0x01);
        outb((uint16_t)(con.com + 1), 0x00);
        outb((uint16_t)(con.com + 3), 0x03); /* 8N1 */
        outb((uint16_t)(con.com + 2), 0x07); /* FIFO on, cleared */
        outb((uint16_t)(con.com + 4), 0x03); /* DTR, RTS */
    }
}

void console_putc(char c)
{
    screen_putc(c);
    if (c == '\n')
        serial_out('\r');
    serial_out((uint8_t)c);
}

void console_flush(void) { screen_cursor(); }

void console_glyph(uint32_t ch, const char *utf8, uint32_t n)
{
    screen_cell(console_cp437(ch));
    if (con.row == ROWS)
        screen_scroll();
    for (uint32_t i = 0; i < n; ++i)
        serial_out((uint8_t)utf8[i]);
}

void console_clear(void)
{
    for (int i = 0; i < ROWS * COLS; ++i)
        VGA[i] = 0x0720;
    console_goto(0, 0);
    serial_str("\x1b[2J");
}

void console_goto(int row, int col)
{
    con.row = row;
    con.col = col;
    screen_cursor();
    serial_str("\x1b[");
    serial_number(row + 1);
    serial_out(';');
    serial_number(col + 1);
    serial_out('H');
}

void console_clear_eol(void)
{
    for (int i = con.col; i < COLS; ++i)
        VGA[con.row * COLS + i] = 0x0720;
    serial_str("\x1b[K");
}

void console_attr(uint8_t attr)
{
    if (attr != con.attr)
        serial_str(attr == 0x07 ? "\x1b[m" : "\x1b[7m");
    con.attr = attr;
}

/* The keyboard: a key from the BIOS buffer, or KEY_NONE. */
static int keyboard_key(void)
{
    struct bios_regs r = {0};
    r.eax = 0x1100;
    bios_int(0x16, &r);
    if (r.eflags & EFLAGS_ZF)
        return KEY_NONE;
    r.eax = 0x1000;
    bios_int(0x16, &r);
    uint8_t ascii = (uint8_t)r.eax, scan = (uint8_t)(r.eax >> 8);
    if (ascii && ascii != 0xe0)
        return ascii == 0x7f ? KEY_BACKSPACE : ascii;
    switch (scan) {
    case 0x48: return KEY_UP;
    case 0x50: return KEY_DOWN;
    case 0x4b: return KEY_LEFT;
    case 0x4d: return KEY_RIGHT;
    case 0x47: return KEY_HOME;
    case 0x4f: return KEY_END;
    case 0x53: return KEY_DELETE;
    case 0x49: return KEY_PAGEUP;
    case 0x51: return KEY_PAGEDOWN;
    default: return KEY_NONE;
    }
}

static int serial_byte(void)
{
    if (con.early) {
        int b = con.early & 0xff;
        con.early = 0;
        return b;
    }
    if (!con.com || !(inb((uint16_t)(con.com + 5)) & 0x01))
        return KEY_NONE;
    return inb(con.com);
}

/* The next serial byte: one that has arrived, or with soon set, one that
 * arrives within two ticks (the rest of an escape sequence). */
static int serial_next(int soon)
{
    uint32_t start = BIOS_TICKS;
    for (;;) {
        int b = serial_byte();
        if (b != KEY_NONE || !soon || BIOS_TICKS - start > 2)
            return b;
        bios_idle();
    }
}

uint32_t console_clock_ms(void)
{
    return (uint32_t)(((uint64_t)BIOS_TICKS * BIOS_TICK_MS_Q16) >> 16);
}

int console_getkey(int32_t ms)
{
    uint32_t start = console_clock_ms();
    for (;;) {
        int k = keyboard_key();
        if (k == KEY_NONE)
            k = console_serial_key(serial_next);
        if (k != KEY_NONE)
            return k;
        if (ms >= 0 && console_clock_ms() - start >= (uint32_t)ms)
            return KEY_NONE;
        bios_idle();
    }
}

int console_key_held(void)
{
    struct bios_regs r = {0};
    r.eax = 0x0200; /* shift flags */
    bios_int(0x16, &r);
    if (r.eax & 0x0f)
        return 1;
    r.eax = 0x1100;
    bios_int(0x16, &r);
    if (!(r.eflags & EFLAGS_ZF))
        return 1;
    return con.early || (con.com && (inb((uint16_t)(con.com + 5)) & 0x01));
}
