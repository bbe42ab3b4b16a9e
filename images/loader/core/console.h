/* The loader's console. Each firmware side provides the functions under
 * "Firmware side" (images/loader/bios/console.c: the BIOS text screen and
 * the first serial port at the same time; tests/console has a stand-in
 * that records screen cells and serial bytes); everything above them is
 * shared (images/loader/core/console.c) and reaches the firmware only
 * through them.
 *
 * The screen is CONSOLE_COLS x CONSOLE_ROWS character cells. Text given to
 * the shared functions is UTF-8: each character takes one cell, and the
 * firmware side gets ASCII through console_putc and anything else through
 * console_glyph. */
#ifndef KIT_LOADER_CONSOLE_H
#define KIT_LOADER_CONSOLE_H

#include <stdint.h>

enum { CONSOLE_COLS = 80, CONSOLE_ROWS = 25 };

enum {
    KEY_ENTER = '\r',
    KEY_ESC = 27,
    KEY_BACKSPACE = 8,
    KEY_UP = 0x100,
    KEY_DOWN,
    KEY_LEFT,
    KEY_RIGHT,
    KEY_HOME,
    KEY_END,
    KEY_DELETE,
    KEY_PAGEUP,
    KEY_PAGEDOWN,
    KEY_NONE = -1,
};

/* Shared formatting. */
void console_write(const char *s, uint32_t n);
void console_puts(const char *s);
/* %s, %.*s, %c, %d, %u, %x (with an optional width and 0 flag), %%. */
void console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* Writes s (UTF-8, up to its NUL) but at most cells characters. */
void console_text(const char *s, int cells);

/* The code page 437 cell for a character: the character itself where the
 * code page has it, '-' for the dashes, '?' for anything else. */
uint8_t console_cp437(uint32_t ch);

/* Turns terminal bytes into keys for a firmware side that reads a serial
 * line: byte(0) is the byte that has arrived or KEY_NONE, byte(1) the next
 * one of an escape sequence (waiting briefly). A CR LF pair is one Enter;
 * whole CSI and SS3 sequences are read, and those that are no key here
 * (function keys, ...) give KEY_NONE. */
int console_serial_key(int (*byte)(int soon));

/* Firmware side. */
void console_init(void);
/* An ASCII character at the cursor, or '\n' (the next row's start; the
 * screen scrolls at the bottom). */
void console_putc(char c);
/* One character that is not ASCII, in one cell: ch is its code point
 * (console_cp437 gives the screen's cell), utf8 its n bytes for a
 * terminal. */
void console_glyph(uint32_t ch, const char *utf8, uint32_t n);
/* Shows what was written so far (moves the screen's cursor after it). */
void console_flush(void);
/* Clears the screen and puts the cursor at the top left. */
void console_clear(void);
/* Puts the cursor at row, col (from 0). */
void console_goto(int row, int col);
/* Clears from the cursor to the end of its row; the cursor stays. */
void console_clear_eol(void);
/* The screen's colour for what follows: 0x07 normal, 0x70 inverse. */
void console_attr(uint8_t attr);
/* Waits at most ms milliseconds (-1 for ever) for a key from the keyboard
 * or the serial port. KEY_NONE when the time ran out. */
int console_getkey(int32_t ms);
/* A clock in milliseconds, for timeouts (it may wrap). */
uint32_t console_clock_ms(void);
/* Whether a key is waiting or a shift, control or alt key is held. */
int console_key_held(void);

#endif
