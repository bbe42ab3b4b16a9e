// Additions to the ADV persistence interface of adv.h.
#pragma once

// Test seam of write_adv_file: when set, it is called with the loader file's
// path after the file has been verified and its protection lifted, just
// before the file is reopened for writing. It is null in every normal run,
// and nothing in the installer sets it.
extern void (*adv_write_reopen_hook)(const char *path);
