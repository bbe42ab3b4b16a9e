/* The graphical console under UEFI: the firmware's graphics output, the
 * console's 80 x 25 cells drawn on it with the built-in bitmap font, and
 * the background picture behind them. efi/console.c hands it every cell
 * while it is on; the text then goes to the serial terminal alone. */
#ifndef KIT_LOADER_EFI_GOP_H
#define KIT_LOADER_EFI_GOP_H

#include <stdint.h>

#include "images/loader/efi/uefi.h"
#include "images/readers/fs.h"

struct efi_gop_mode_info {
    uint32_t version, width, height;
    int32_t pixel_format;
    uint32_t masks[4];
    uint32_t pixels_per_line;
};

struct efi_gop_mode {
    uint32_t max_mode, mode;
    struct efi_gop_mode_info *info;
    uint64_t info_size;
    uint64_t frame_buffer, frame_buffer_size;
};

struct efi_gop {
    efi_status (*query_mode)(struct efi_gop *self, uint32_t mode, uint64_t *size,
                             struct efi_gop_mode_info **info);
    efi_status (*set_mode)(struct efi_gop *self, uint32_t mode);
    efi_status (*blt)(struct efi_gop *self, uint32_t *buffer, int op, uint64_t sx, uint64_t sy,
                      uint64_t dx, uint64_t dy, uint64_t w, uint64_t h, uint64_t delta);
    struct efi_gop_mode *mode;
};
enum { EFI_BLT_BUFFER_TO_VIDEO = 2 };

/* clang-format off */
#define EFI_GOP_GUID {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}}
#define EFI_TEXT_OUTPUT_GUID {0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}}
/* clang-format on */

/* Whether the graphical console is on. */
extern int gop_on;
/* The console's calls while it is on. */
void gop_cell(int row, int col, uint32_t ch);
void gop_attr(uint8_t attr);
void gop_clear_cells(int row, int from, int to);
void gop_scroll(void);
void gop_flush(void);

/* The console's text output while the graphical console is on: the serial
 * terminal's, or none. Set by gop.c, used by efi/console.c. */
void console_use_output(struct efi_text_output *out);

/* A picture for the background: RGB888 rows, width x 3 bytes each. */
struct gop_picture {
    unsigned width, height;
    const uint8_t *rgb;
};
/* The background picture from the jpeg plug-in: 0 and *p filled in, or -1
 * after a line on the console saying why there is none. */
int plor_background(struct fs_volume *v, const char *path, struct gop_picture *p);

#endif
