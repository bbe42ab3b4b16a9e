// Placeholder until the install driver is built.
#include "installer/flow/flow.h"

#include <cstdio>

#include "installer/cli/cli.h"

int install_or_update(const char *, int)
{
    fprintf(stderr, "%s: install and update are not available in this build\n", program_name);
    return 1;
}
int write_loader_file(const char *, int, struct stat *) { return 1; }
int write_loader_btrfs(const char *, int, struct stat *) { return 1; }
