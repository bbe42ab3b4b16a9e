// Placeholder until ADV persistence is built.
#include "installer/adv/adv.h"

int read_adv_file(const char *, const char *) { return -1; }
int read_adv_from_install(const char *, int, const char **) { return -1; }
int write_adv_file(const char *, const char *) { return -1; }
