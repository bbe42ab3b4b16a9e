// Placeholder until the drivers are built.
#include "installer/flow/flow.h"

// Fixed results, with no device or file touched and file_status left unfilled: 1, the failure
// value, except has_previous_boot_sector, whose 0 means none was found.
int install_or_update(const char *, int) { return 1; }
int write_loader_file(const char *, int, struct stat *) { return 1; }
int write_loader_btrfs(const char *, int, struct stat *) { return 1; }
int check_and_write_boot_sector(int, const char *) { return 1; }
int has_previous_boot_sector(int) { return 0; }
int modify_adv_only(const char *) { return 1; }
