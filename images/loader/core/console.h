/* The loader's console. Each firmware side provides the functions under
 * "firmware side" (images/loader/bios/console.c: the BIOS text screen and
 * the first serial port at the same time); the formatting above them is
 * shared (images/loader/core/console.c). */
#ifndef KIT_LOADER_CONSOLE_H
#define KIT_LOADER_CONSOLE_H

#include <stdint.h>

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
    KEY_NONE = -1,
};

/* Shared formatting. */
void console_write(const char *s, uint32_t n);
void console_puts(const char *s);
/* %s, %.*s, %c, %d, %u, %x (with an optional width and 0 flag), %%. */
void console_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Firmware side. */
void console_init(void);
void console_putc(char c);
/* Shows what was written so far (moves the screen's cursor after it). */
void console_flush(void);
/* Clears the screen; the serial port gets a blank line. */
void console_clear(void);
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
