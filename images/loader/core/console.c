/* The console's text formatting, the same on every firmware: everything
 * reaches the screen through console_putc and console_flush. */
#include "images/loader/core/console.h"

void console_write(const char *s, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        console_putc(s[i]);
    console_flush();
}

void console_puts(const char *s)
{
    while (*s)
        console_putc(*s++);
    console_flush();
}

static void put_number(uint32_t v, unsigned base, int width, char pad)
{
    char digits[12];
    int n = 0;
    do {
        unsigned d = v % base;
        digits[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v);
    while (width-- > n)
        console_putc(pad);
    while (n)
        console_putc(digits[--n]);
}

void console_printf(const char *fmt, ...)
{
    __builtin_va_list ap;
    __builtin_va_start(ap, fmt);
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            console_putc(*fmt);
            continue;
        }
        ++fmt;
        char pad = ' ';
        int width = 0, precision = -1;
        if (*fmt == '0')
            pad = *fmt++;
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        if (*fmt == '.' && fmt[1] == '*') {
            precision = __builtin_va_arg(ap, int);
            fmt += 2;
        }
        switch (*fmt) {
        case 's': {
            const char *s = __builtin_va_arg(ap, const char *);
            for (int i = 0; s[i] && (precision < 0 || i < precision); ++i)
                console_putc(s[i]);
            break;
        }
        case 'c': console_putc((char)__builtin_va_arg(ap, int)); break;
        case 'd': {
            int v = __builtin_va_arg(ap, int);
            if (v < 0) {
                console_putc('-');
                put_number((uint32_t)-(int64_t)v, 10, width - 1, pad);
            } else {
                put_number((uint32_t)v, 10, width, pad);
            }
            break;
        }
        case 'u': put_number(__builtin_va_arg(ap, uint32_t), 10, width, pad); break;
        case 'x': put_number(__builtin_va_arg(ap, uint32_t), 16, width, pad); break;
        case '%': console_putc('%'); break;
        case 0: --fmt; break;
        default: console_putc('%'); console_putc(*fmt); break;
        }
    }
    __builtin_va_end(ap);
    console_flush();
}

