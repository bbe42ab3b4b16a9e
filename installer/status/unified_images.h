// Unified kernel images in quintaro-status: /EFI/Linux/*.efi listed the
// way the loader lists them beside the entry files.
#pragma once

#include "installer/status/status.h"

extern "C" {
#include "images/entries/entries.h"
#include "images/readers/fs.h"
}

// Appends the images of volume v to list (count entries, ENTRIES_MAX at
// most) with the loader's duplicate rule (an id already there is not
// shown again) and puts order (count indices) into menu order again.
// Images that cannot be shown go to out->hidden with the reason.
void scan_unified_images(fs_volume *v, boot_entry *list, int *order, int *count,
                         entries_facts *out);
