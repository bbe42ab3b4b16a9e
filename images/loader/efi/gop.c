/* The graphical console under UEFI (see gop.h): the console's cells drawn
 * with the built-in font on the graphics output, over the background. */
#include "images/loader/efi/gop.h"

#include "images/loader/core/console.h"
#include "images/loader/core/graphics.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

/* The font: a PSF (version 1) file, 8 pixels wide, with its Unicode table. */
extern const unsigned char gop_font_psf[];
extern const unsigned gop_font_psf_size;

int gop_on;

static struct efi_gop *gop;
static uint32_t width, height, scale, cell_w, cell_h, left, top;
static uint32_t *back, *frame; /* the background alone, and with the cells */
static const uint8_t *glyphs;
static uint32_t glyph_count, glyph_h;
static uint16_t *glyph_of; /* code point (below 0x10000) -> glyph + 1 */
static uint16_t cells[CONSOLE_ROWS][CONSOLE_COLS];
static uint8_t attrs[CONSOLE_ROWS][CONSOLE_COLS];
static uint8_t attr_now = 0x07;
static int dirty_first = CONSOLE_ROWS, dirty_last = -1;
static uint32_t color_text, color_bar, color_back;

/* The console's other colours, for text that asks for one. */
static const uint32_t palette[16] = {
    0x000000, 0x0000aa, 0x00aa00, 0x00aaaa, 0xaa0000, 0xaa00aa, 0xaa5500, 0xaaaaaa,
    0x555555, 0x5555ff, 0x55ff55, 0x55ffff, 0xff5555, 0xff55ff, 0xffff55, 0xffffff,
};

static int font_init(void)
{
    const uint8_t *f = gop_font_psf;
    if (gop_font_psf_size < 4 || f[0] != 0x36 || f[1] != 0x04 || !f[3])
        return -1;
    glyph_count = f[2] & 1 ? 512 : 256;
    glyph_h = f[3];
    glyphs = f + 4;
    uint32_t at = 4 + glyph_count * glyph_h;
    if (at > gop_font_psf_size || !(glyph_of = efi_pages(0x10000 * 2)))
        return -1;
    memset(glyph_of, 0, 0x10000 * 2);
    for (uint32_t g = 0; g < glyph_count && at + 1 < gop_font_psf_size;) {
        uint16_t u = (uint16_t)(f[at] | f[at + 1] << 8);
        at += 2;
        if (u == 0xffff) {
            g++;
        } else if (u == 0xfffe) { /* sequences follow: not single characters */
            while (at + 1 < gop_font_psf_size && (f[at] | f[at + 1] << 8) != 0xffff)
                at += 2;
        } else if (!glyph_of[u]) {
            glyph_of[u] = (uint16_t)(g + 1);
        }
    }
    return 0;
}

static uint16_t glyph_for(uint32_t ch)
{
    if (ch < 0x10000 && glyph_of[ch])
        return (uint16_t)(glyph_of[ch] - 1);
    return glyph_of['?'] ? (uint16_t)(glyph_of['?'] - 1) : 0;
}

/* Blt pixels are blue, green, red, reserved: 0x00RRGGBB as a 32-bit word. */
static void draw_cell(int r, int c)
{
    const uint8_t *g = glyphs + (uint32_t)cells[r][c] * glyph_h;
    uint8_t a = attrs[r][c];
    int bar = (a >> 4) & 7;
    uint32_t fg = bar ? color_back : (a & 15) == 7 ? color_text : palette[a & 15];
    uint32_t x0 = left + (uint32_t)c * cell_w, y0 = top + (uint32_t)r * cell_h;
    for (uint32_t y = 0; y < cell_h; y++) {
        uint8_t bits = g[y / scale];
        uint32_t *out = frame + (y0 + y) * width + x0;
        const uint32_t *under = back + (y0 + y) * width + x0;
        for (uint32_t x = 0; x < cell_w; x++)
            out[x] = bits & (0x80 >> (x / scale)) ? fg : bar ? color_bar : under[x];
    }
    if (r < dirty_first)
        dirty_first = r;
    if (r > dirty_last)
        dirty_last = r;
}

void gop_cell(int row, int col, uint32_t ch)
{
    if (row < 0 || row >= CONSOLE_ROWS || col < 0 || col >= CONSOLE_COLS)
        return;
    cells[row][col] = glyph_for(ch);
    attrs[row][col] = attr_now;
    draw_cell(row, col);
}

void gop_attr(uint8_t attr) { attr_now = attr; }

void gop_clear_cells(int row, int from, int to)
{
    uint8_t keep = attr_now;
    attr_now = 0x07;
    for (int c = from; c < to; c++)
        gop_cell(row, c, ' ');
    attr_now = keep;
}

void gop_scroll(void)
{
    for (int r = 0; r + 1 < CONSOLE_ROWS; r++)
        for (int c = 0; c < CONSOLE_COLS; c++) {
            cells[r][c] = cells[r + 1][c];
            attrs[r][c] = attrs[r + 1][c];
            draw_cell(r, c);
        }
    gop_clear_cells(CONSOLE_ROWS - 1, 0, CONSOLE_COLS);
}

void gop_flush(void)
{
    if (dirty_last < dirty_first)
        return;
    uint32_t y = top + (uint32_t)dirty_first * cell_h;
    uint32_t h = (uint32_t)(dirty_last - dirty_first + 1) * cell_h;
    gop->blt(gop, frame, EFI_BLT_BUFFER_TO_VIDEO, 0, y, 0, y, width, h, width * 4);
    dirty_first = CONSOLE_ROWS;
    dirty_last = -1;
}

/* The picture over the whole screen: scaled to cover it (cropping what
 * overflows) or centred at its own size; integer arithmetic only. */
static void compose(const struct gop_picture *p, int mode)
{
    uint64_t num = 1, den = 1;
    int64_t ox, oy;
    if (mode == LOOK_FILL) {
        if ((uint64_t)width * p->height >= (uint64_t)height * p->width)
            num = width, den = p->width;
        else
            num = height, den = p->height;
    }
    ox = ((int64_t)(p->width * num / den) - (int64_t)width) / 2;
    oy = ((int64_t)(p->height * num / den) - (int64_t)height) / 2;
    for (uint32_t y = 0; y < height; y++) {
        int64_t sy = ((int64_t)y + oy) * (int64_t)den / (int64_t)num;
        if (y + oy < 0 || sy >= p->height)
            continue;
        const uint8_t *row = p->rgb + (uint64_t)sy * p->width * 3;
        for (uint32_t x = 0; x < width; x++) {
            int64_t sx = ((int64_t)x + ox) * (int64_t)den / (int64_t)num;
            if (x + ox < 0 || sx >= p->width)
                continue;
            const uint8_t *px = row + sx * 3;
            back[y * width + x] = (uint32_t)px[0] << 16 | (uint32_t)px[1] << 8 | px[2];
        }
    }
}

/* The console mode loader.conf asks for: a text mode by number (the
 * firmware sets the screen's mode with it), or the graphics mode with the
 * most pixels ("max", and "auto" where the screen is below 1024 x 768). */
static void set_console_mode(int want)
{
    struct efi_gop_mode_info *info;
    uint64_t size;
    if (want >= 0) {
        efi_status (*set_mode)(struct efi_text_output *, uint64_t) =
            (efi_status(*)(struct efi_text_output *, uint64_t))efi_st->con_out->set_mode;
        if (set_mode(efi_st->con_out, (uint64_t)want) != EFI_SUCCESS)
            console_printf("console-mode %d: not a mode of this console\n", want);
        return;
    }
    if (want == CONSOLE_MODE_KEEP || (want == CONSOLE_MODE_AUTO && gop->mode->info->width >= 1024 &&
                                      gop->mode->info->height >= 768))
        return;
    uint32_t best = gop->mode->mode;
    uint64_t most = (uint64_t)gop->mode->info->width * gop->mode->info->height;
    for (uint32_t m = 0; m < gop->mode->max_mode; m++)
        if (gop->query_mode(gop, m, &size, &info) == EFI_SUCCESS &&
            (uint64_t)info->width * info->height > most) {
            most = (uint64_t)info->width * info->height;
            best = m;
        }
    if (best != gop->mode->mode)
        gop->set_mode(gop, best);
}

/* The text output of the serial terminal: the one whose device path has a
 * UART node. */
static struct efi_text_output *serial_output(void)
{
    static const struct efi_guid text_guid = EFI_TEXT_OUTPUT_GUID;
    efi_handle *handles;
    uint64_t n;
    struct efi_text_output *found = 0;
    if (efi_bs->locate_handle_buffer(EFI_BY_PROTOCOL, &text_guid, 0, &n, &handles) != EFI_SUCCESS)
        return 0;
    for (uint64_t i = 0; i < n && !found; i++) {
        struct efi_device_path *p;
        if (efi_bs->handle_protocol(handles[i], &efi_device_path_guid, (void **)&p) != EFI_SUCCESS)
            continue;
        for (; p->type != DP_END && fs_le16(p->length) >= 4;
             p = (void *)((uint8_t *)p + fs_le16(p->length)))
            if (p->type == 3 && p->subtype == 14 &&
                efi_bs->handle_protocol(handles[i], &text_guid, (void **)&found) != EFI_SUCCESS)
                found = 0;
    }
    efi_bs->free_pool(handles);
    return found;
}

static uint32_t color(int32_t given, uint32_t otherwise)
{
    return given >= 0 ? (uint32_t)given : otherwise;
}

void graphics_start(struct fs_volume *v, const struct loader_look *look)
{
    static const struct efi_guid gop_guid = EFI_GOP_GUID;
    efi_status (*locate)(const struct efi_guid *, void *, void **) =
        (efi_status(*)(const struct efi_guid *, void *, void **))efi_bs->locate_protocol;
    if (locate(&gop_guid, 0, (void **)&gop) != EFI_SUCCESS || !gop->mode || !gop->mode->info) {
        console_puts("graphics: no graphics output, the text menu is used\n");
        return;
    }
    set_console_mode(look->console_mode);
    width = gop->mode->info->width;
    height = gop->mode->info->height;
    uint32_t fits = 0;
    if (font_init() == 0) {
        uint32_t across = width / (CONSOLE_COLS * 8), down = height / (CONSOLE_ROWS * glyph_h);
        fits = across < down ? across : down;
    }
    if (!fits || !(back = efi_pages((uint64_t)width * height * 4)) ||
        !(frame = efi_pages((uint64_t)width * height * 4))) {
        console_puts("graphics: the screen is too small or memory short, the text menu is used\n");
        return;
    }
    scale =
        look->font_scale && (uint32_t)look->font_scale < fits ? (uint32_t)look->font_scale : fits;
    cell_w = 8 * scale;
    cell_h = glyph_h * scale;
    left = (width - CONSOLE_COLS * cell_w) / 2;
    top = (height - CONSOLE_ROWS * cell_h) / 2;
    color_text = color(look->color_normal, 0xc0c0c0);
    color_bar = color(look->color_highlight, 0xc0c0c0);
    color_back = color(look->color_background, 0x000000);
    for (uint64_t i = 0; i < (uint64_t)width * height; i++)
        back[i] = color_back;
    struct gop_picture p;
    if (look->background[0] && plor_background(v, look->background, &p) == 0)
        compose(&p, look->background_mode);
    memcpy(frame, back, (uint64_t)width * height * 4);
    gop->blt(gop, frame, EFI_BLT_BUFFER_TO_VIDEO, 0, 0, 0, 0, width, height, width * 4);
    efi_st->con_out->enable_cursor(efi_st->con_out, 0);
    console_use_output(serial_output());
    gop_on = 1;
    console_printf("graphics: %ux%u, font scale %u\n", width, height, scale);
}
