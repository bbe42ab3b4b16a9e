// Placeholder until the boot-sector write is built.
#include "installer/flow/flow.h"

int check_and_write_boot_sector(int, const char *) { return 1; }
int has_previous_boot_sector(int) { return 0; }
