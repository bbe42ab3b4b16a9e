/* The console under UEFI: the firmware's text output and input (which
 * OVMF, like many firmwares, also mirrors to the serial port). */
#include "images/loader/core/console.h"

#include "images/loader/efi/efi.h"

enum { LINE = 128, TICK_MS = 10 };

static char16 line[LINE + 3];
static uint32_t used;
static uint32_t clock_ms;

void console_init(void)
{
    efi_st->con_out->enable_cursor(efi_st->con_out, 1);
    console_attr(0x07);
}

void console_flush(void)
{
    if (!used)
        return;
    line[used] = 0;
    efi_st->con_out->output_string(efi_st->con_out, line);
    used = 0;
}

void console_putc(char c)
{
    if (c == '\n')
        line[used++] = '\r';
    line[used++] = (uint8_t)c;
    if (used >= LINE)
        console_flush();
}

void console_clear(void)
{
    console_flush();
    efi_st->con_out->clear_screen(efi_st->con_out);
}

/* The BIOS colour byte and the UEFI attribute are the same: foreground in
 * the low four bits, background in the next three. */
void console_attr(uint8_t attr)
{
    console_flush();
    efi_st->con_out->set_attribute(efi_st->con_out, attr & 0x7f);
}

static int map_key(const struct efi_input_key *k)
{
    static const int scans[] = {KEY_NONE, KEY_UP,   KEY_DOWN, KEY_RIGHT, KEY_LEFT,
                                KEY_HOME, KEY_END,  KEY_NONE, KEY_DELETE};
    if (k->scan_code == 0x17)
        return KEY_ESC;
    if (k->scan_code && k->scan_code < sizeof scans / sizeof scans[0])
        return scans[k->scan_code];
    if (k->scan_code || !k->unicode_char || k->unicode_char > 0x7e)
        return KEY_NONE;
    return k->unicode_char == '\n' ? KEY_ENTER : k->unicode_char;
}

int console_getkey(int32_t ms)
{
    console_flush();
    for (int32_t waited = 0;;) {
        struct efi_input_key k;
        if (efi_st->con_in->read_key_stroke(efi_st->con_in, &k) == EFI_SUCCESS) {
            int key = map_key(&k);
            if (key != KEY_NONE)
                return key;
            continue;
        }
        if (ms >= 0 && waited >= ms)
            return KEY_NONE;
        efi_bs->stall(TICK_MS * 1000);
        waited += TICK_MS;
        clock_ms += TICK_MS;
    }
}

uint32_t console_clock_ms(void)
{
    return clock_ms;
}

int console_key_held(void)
{
    return efi_bs->check_event(efi_st->con_in->wait_for_key) == EFI_SUCCESS;
}
