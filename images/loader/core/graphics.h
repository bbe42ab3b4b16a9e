/* The graphical menu, where the firmware has one (UEFI's graphics output):
 * started once loader.conf is read, it draws the console's cells over the
 * background loader.conf names on volume v. Where it cannot start, a line
 * on the console says why and the text console stays. */
#ifndef KIT_LOADER_GRAPHICS_H
#define KIT_LOADER_GRAPHICS_H

#include "images/entries/entries.h"
#include "images/readers/fs.h"

void graphics_start(struct fs_volume *v, const struct loader_look *look);

#endif
