// Placeholder until the ADV-only driver is built.
#include "installer/flow/flow.h"

#include <cstdio>

#include "installer/cli/cli.h"

int modify_adv_only(const char *)
{
    fprintf(stderr, "%s: changing the ADV is not available in this build\n", program_name);
    return 1;
}
