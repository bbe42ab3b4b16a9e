/* The console's text formatting, the same on every firmware: everything
 * reaches the screen through console_putc, console_glyph and
 * console_flush. */
#include "images/loader/core/console.h"

#include "images/readers/fs.h"

/* A UTF-8 sequence that has begun. */
static struct {
    char seq[4];
    uint8_t have, need;
} utf8;

static void put_broken(void)
{
    utf8.have = 0;
    console_glyph(0xfffd, "?", 1);
}

/* Takes the text a byte at a time: ASCII goes out at once, other
 * characters once their last byte is in; a broken sequence is one '?'. */
static void put_byte(char c)
{
    uint8_t b = (uint8_t)c;
    if (utf8.have && (b & 0xc0) == 0x80) {
        utf8.seq[utf8.have++] = c;
        if (utf8.have < utf8.need)
            return;
        uint32_t ch = (uint8_t)utf8.seq[0] & (0x7fu >> utf8.need);
        for (int i = 1; i < utf8.need; ++i)
            ch = ch << 6 | ((uint8_t)utf8.seq[i] & 0x3f);
        utf8.have = 0;
        console_glyph(ch, utf8.seq, utf8.need);
        return;
    }
    if (utf8.have)
        put_broken();
    if (b < 0x80) {
        console_putc(c);
    } else if (b < 0xc0 || b >= 0xf8) {
        put_broken();
    } else {
        utf8.seq[0] = c;
        utf8.have = 1;
        utf8.need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    }
}

/* The end of a piece of text: a sequence cut short is a '?'. */
static void text_end(void)
{
    if (utf8.have)
        put_broken();
    console_flush();
}

void console_write(const char *s, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        put_byte(s[i]);
    text_end();
}

void console_puts(const char *s)
{
    while (*s)
        put_byte(*s++);
    text_end();
}

void console_text(const char *s, int cells)
{
    for (; *s; ++s) {
        /* A cell for each byte that starts a character, and for each
         * continuation byte without a sequence to continue ('?'). */
        if ((((uint8_t)*s & 0xc0) != 0x80 || !utf8.have) && cells-- == 0)
            break;
        put_byte(*s);
    }
    text_end();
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
            put_byte(*fmt);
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
                put_byte(s[i]);
            break;
        }
        case 'c': put_byte((char)__builtin_va_arg(ap, int)); break;
        case 'd': {
            int v = __builtin_va_arg(ap, int);
            if (v < 0) {
                console_putc('-');
                put_number((uint32_t) - (int64_t)v, 10, width - 1, pad);
            } else {
                put_number((uint32_t)v, 10, width, pad);
            }
            break;
        }
        case 'u': put_number(__builtin_va_arg(ap, uint32_t), 10, width, pad); break;
        case 'x': put_number(__builtin_va_arg(ap, uint32_t), 16, width, pad); break;
        case '%': console_putc('%'); break;
        case 0: --fmt; break;
        default:
            console_putc('%');
            console_putc(*fmt);
            break;
        }
    }
    __builtin_va_end(ap);
    text_end();
}

uint8_t console_cp437(uint32_t ch)
{
    if (ch >= 0x20 && ch < 0x7f)
        return (uint8_t)ch;
    for (int i = 0; i < 128; ++i)
        if (fs_cp437_high[i] == ch)
            return (uint8_t)(0x80 + i);
    return (ch >= 0x2010 && ch <= 0x2015) || ch == 0x2212 ? '-' : '?';
}

/* The final letter of the arrow, Home and End sequences. */
static int letter_key(int b)
{
    for (int i = 0; "ABDCHF"[i]; ++i)
        if (b == "ABDCHF"[i])
            return KEY_UP + i;
    return KEY_NONE;
}

/* ESC [ N ~: 1 and 7 Home, 3 Delete, 4 and 8 End, 5 and 6 Page Up and
 * Down (as 1 + the key's distance from KEY_UP; 0 for no key). */
static const uint8_t tilde_keys[9] = {
    0,
    1 + KEY_HOME - KEY_UP,
    0,
    1 + KEY_DELETE - KEY_UP,
    1 + KEY_END - KEY_UP,
    1 + KEY_PAGEUP - KEY_UP,
    1 + KEY_PAGEDOWN - KEY_UP,
    1 + KEY_HOME - KEY_UP,
    1 + KEY_END - KEY_UP,
};

static int csi_key(int (*byte)(int soon))
{
    int b = byte(1), n = 0, first = 1;
    /* Parameter and intermediate bytes up to the final byte; bounded, so
     * that a line that sends noise cannot keep the loader here. */
    for (int i = 0; i < 16 && b >= 0x20 && b < 0x40; ++i) {
        if (b == ';')
            first = 0; /* only the first parameter names the key */
        else if (first && b >= '0' && b <= '9' && n < 9)
            n = n * 10 + (b - '0');
        b = byte(1);
    }
    if (b != '~')
        return letter_key(b);
    return n < 9 && tilde_keys[n] ? KEY_UP - 1 + tilde_keys[n] : KEY_NONE;
}

int console_serial_key(int (*byte)(int soon))
{
    static int after_cr;
    int b = byte(0);
    if (b == KEY_NONE)
        return KEY_NONE;
    int was_cr = after_cr;
    after_cr = b == '\r';
    if (b == '\n')
        return was_cr ? KEY_NONE : KEY_ENTER;
    if (b == 0x7f || b == 8)
        return KEY_BACKSPACE;
    if (b != KEY_ESC)
        return b;
    b = byte(1);
    if (b == '[')
        return csi_key(byte);
    if (b != 'O')
        return KEY_ESC;
    return letter_key(byte(1)); /* SS3: one final byte */
}
