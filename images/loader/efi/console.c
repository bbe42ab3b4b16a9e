/* The console under UEFI: the firmware's text output and input (which
 * OVMF, like many firmwares, also mirrors to the serial port). */
#include "images/loader/core/console.h"

#include "images/loader/efi/efi.h"
#include "images/loader/efi/gop.h"

enum { LINE = 128, TICK_MS = 10 };

static char16 line[LINE + 3];
static uint32_t used;
static uint32_t clock_ms;
/* Where the next character goes, and how much of each row may hold
 * something other than blanks (all of it until the loader first clears the
 * screen), kept here because the text output has no call that clears to
 * the end of a row: clearing writes spaces, and only as far as needed, so
 * that a redraw sends the serial port no more than it must. */
static int row, col;
static uint8_t width[CONSOLE_ROWS] = {[0 ... CONSOLE_ROWS - 1] = CONSOLE_COLS};
/* The text output: the firmware's console, or while the graphical console
 * is on the serial terminal's alone (none: 0). */
static struct efi_text_output *out;

void console_use_output(struct efi_text_output *o) { out = o; }

static void put16(char16 c)
{
    line[used++] = c;
    if (used >= LINE)
        console_flush();
}

void console_init(void)
{
    out = efi_st->con_out;
    out->enable_cursor(out, 1);
    console_attr(0x07);
}

void console_flush(void)
{
    if (!used)
        return;
    line[used] = 0;
    if (out)
        out->output_string(out, line);
    used = 0;
    if (gop_on)
        gop_flush();
}

/* The cursor to the next row's start; the screen scrolls at the bottom. */
static void next_row(void)
{
    col = 0;
    if (row < CONSOLE_ROWS - 1) {
        row++;
        return;
    }
    for (int r = 0; r + 1 < CONSOLE_ROWS; r++)
        width[r] = width[r + 1];
    width[CONSOLE_ROWS - 1] = 0;
    if (gop_on)
        gop_scroll();
}

static void advance(void)
{
    if (width[row] < col + 1)
        width[row] = (uint8_t)(col + 1);
    if (++col >= CONSOLE_COLS)
        next_row();
}

void console_putc(char c)
{
    if (c == '\n') {
        put16('\r');
        put16('\n');
        next_row();
        return;
    }
    put16((uint8_t)c);
    if (gop_on)
        gop_cell(row, col, (uint8_t)c);
    advance();
}

/* The text output takes UCS-2; a character beyond it gets the stand-in
 * the BIOS screen would show. */
void console_glyph(uint32_t ch, const char *utf8, uint32_t n)
{
    (void)utf8;
    (void)n;
    put16(ch <= 0xffff && (ch < 0xd800 || ch > 0xdfff) ? (char16)ch : (char16)console_cp437(ch));
    if (gop_on)
        gop_cell(row, col, ch);
    advance();
}

void console_goto(int r, int c)
{
    console_flush();
    if (out)
        out->set_cursor_position(out, (uint64_t)c, (uint64_t)r);
    row = r;
    col = c;
}

/* Spaces over what the row may still show right of the cursor (short of
 * the last cell of the bottom row, which would scroll the screen), then
 * back to where the cursor was. */
void console_clear_eol(void)
{
    int r = row, c = col;
    int end = r == CONSOLE_ROWS - 1 ? CONSOLE_COLS - 1 : CONSOLE_COLS;
    if (end > width[r])
        end = width[r];
    if (gop_on)
        gop_clear_cells(r, c, CONSOLE_COLS);
    if (c >= end)
        return;
    for (int i = c; i < end; i++)
        put16(' ');
    width[r] = (uint8_t)c;
    console_goto(r, c);
}

void console_clear(void)
{
    console_flush();
    if (out)
        out->clear_screen(out);
    row = col = 0;
    for (int r = 0; r < CONSOLE_ROWS; r++) {
        width[r] = 0;
        if (gop_on)
            gop_clear_cells(r, 0, CONSOLE_COLS);
    }
    if (gop_on)
        gop_flush();
}

/* The BIOS colour byte and the UEFI attribute are the same: foreground in
 * the low four bits, background in the next three. */
void console_attr(uint8_t attr)
{
    console_flush();
    if (out)
        out->set_attribute(out, attr & 0x7f);
    if (gop_on)
        gop_attr(attr);
}

static int map_key(const struct efi_input_key *k)
{
    static const int scans[] = {KEY_NONE, KEY_UP,   KEY_DOWN,   KEY_RIGHT,  KEY_LEFT,    KEY_HOME,
                                KEY_END,  KEY_NONE, KEY_DELETE, KEY_PAGEUP, KEY_PAGEDOWN};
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

uint32_t console_clock_ms(void) { return clock_ms; }

int console_key_held(void)
{
    return efi_bs->check_event(efi_st->con_in->wait_for_key) == EFI_SUCCESS;
}
