/* UTF-8 to UTF-16 for what the loader hands to the firmware and to EFI
 * programs (a kernel's EFI stub turns its UTF-16 load options back into
 * UTF-8). Characters beyond U+FFFF become surrogate pairs. A byte that
 * does not start a well-formed sequence (a stray continuation byte, an
 * overlong form, a surrogate, a value above U+10FFFF, a sequence cut off)
 * becomes U+FFFD, one for each such byte, and decoding goes on with the
 * next byte. */
#include "images/loader/efi/efi.h"

/* The length of the well-formed sequence at s (of at most left bytes) and
 * its code point, or 0 when it is not one. */
static uint32_t sequence(const uint8_t *s, uint32_t left, uint32_t *ch)
{
    uint8_t b = s[0];
    uint32_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    if (b < 0xc2 || b > 0xf4 || need > left)
        return 0;
    uint32_t c = b & (0x7fu >> need);
    for (uint32_t i = 1; i < need; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3fu);
    }
    static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[need] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    *ch = c;
    return need;
}

uint32_t efi_utf16_from_utf8(const char *in, uint32_t n, char16 *out)
{
    const uint8_t *s = (const uint8_t *)in;
    uint32_t units = 0;
    for (uint32_t i = 0; i < n;) {
        uint32_t ch = s[i];
        uint32_t len = ch < 0x80 ? 1 : sequence(s + i, n - i, &ch);
        if (!len) {
            ch = 0xfffd;
            len = 1;
        }
        i += len;
        if (ch > 0xffff) {
            ch -= 0x10000;
            out[units++] = (char16)(0xd800 | ch >> 10);
            out[units++] = (char16)(0xdc00 | (ch & 0x3ff));
        } else {
            out[units++] = (char16)ch;
        }
    }
    out[units] = 0;
    return units;
}
