#include "images/loader/core/console.h"

#include "images/loader/bios/bios.h"

enum { COLS = 80, ROWS = 25 };
#define VGA ((volatile uint16_t *)0xb8000)

static struct {
    int row, col;
    uint8_t attr;
    uint16_t com;        /* serial port base, 0 when there is none */
    int serial_cr;       /* the last serial byte in was CR */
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

static void screen_putc(char c)
{
    if (c == '\n') {
        con.col = 0;
        ++con.row;
    } else if (c == '\r') {
        con.col = 0;
    } else if (c == '\b') {
        if (con.col > 0)
            --con.col;
    } else {
        VGA[con.row * COLS + con.col] = (uint16_t)((uint8_t)c | con.attr << 8);
        if (++con.col == COLS) {
            con.col = 0;
            ++con.row;
        }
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

void console_flush(void)
{
    screen_cursor();
}

void console_clear(void)
{
    for (int i = 0; i < ROWS * COLS; ++i)
        VGA[i] = 0x0720;
    con.row = con.col = 0;
    screen_cursor();
    serial_out('\r');
    serial_out('\n');
}

void console_attr(uint8_t attr)
{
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
    default: return KEY_NONE;
    }
}

static int serial_byte(void)
{
    if (!con.com || !(inb((uint16_t)(con.com + 5)) & 0x01))
        return KEY_NONE;
    return inb(con.com);
}

/* A serial byte that has arrived or arrives within two ticks. */
static int serial_byte_soon(void)
{
    uint32_t start = BIOS_TICKS;
    for (;;) {
        int b = serial_byte();
        if (b != KEY_NONE || BIOS_TICKS - start > 2)
            return b;
        bios_idle();
    }
}

/* Terminal escape sequences for the arrows and editing keys. */
static int serial_escape(void)
{
    int b = serial_byte_soon();
    if (b != '[' && b != 'O')
        return KEY_ESC;
    b = serial_byte_soon();
    switch (b) {
    case 'A': return KEY_UP;
    case 'B': return KEY_DOWN;
    case 'C': return KEY_RIGHT;
    case 'D': return KEY_LEFT;
    case 'H': return KEY_HOME;
    case 'F': return KEY_END;
    case '1': case '3': case '4': {
        int tail = serial_byte_soon();
        if (tail != '~')
            return KEY_NONE;
        return b == '1' ? KEY_HOME : b == '3' ? KEY_DELETE : KEY_END;
    }
    default: return KEY_NONE;
    }
}

static int serial_key(void)
{
    int b = serial_byte();
    if (b == KEY_NONE)
        return KEY_NONE;
    int was_cr = con.serial_cr;
    con.serial_cr = b == '\r';
    if (b == '\n')
        return was_cr ? KEY_NONE : KEY_ENTER;
    if (b == 0x7f || b == 8)
        return KEY_BACKSPACE;
    if (b == KEY_ESC)
        return serial_escape();
    return b;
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
            k = serial_key();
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
    return con.com && (inb((uint16_t)(con.com + 5)) & 0x01);
}
