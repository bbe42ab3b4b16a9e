// Placeholder until the ADV block is built.
#include "installer/adv/adv.h"

unsigned char adv_block[ADV_BLOCK_SIZE];
void adv_init(unsigned char *) {}
void adv_finalize(unsigned char *) {}
int adv_verify(unsigned char *) { return -1; }
int adv_set_tag(unsigned, size_t, const void *) { return -1; }
int apply_adv_options() { return -1; }
