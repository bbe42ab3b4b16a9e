/* The ADV at boot: the two-copy settings block whose sectors the installer
 * patched into the image. Tag 1 is the boot-once command, tag 2 the
 * menu-save label, tag 3 the tries boot counting took (boot_count.c). */
#ifndef KIT_LOADER_ADV_H
#define KIT_LOADER_ADV_H

#include <stdint.h>

enum { ADV_TAG_BOOT_ONCE = 1, ADV_TAG_MENU_SAVE = 2, ADV_TAG_BOOT_COUNT = 3 };

/* Reads both copies; 0 when one is valid, -1 when none is (the block is
 * then empty). When the copies differ, the one not used is written again
 * from the one used (copy 1 when valid, else copy 2). */
int adv_load(void);
/* The record with tag: its data and length, or 0 when there is none. */
const char *adv_get(int tag, uint32_t *len);
/* Drops every record with tag and, when len is not 0, appends one.
 * -1 when it does not fit (nothing changed). */
int adv_set(int tag, const char *data, uint32_t len);
/* Finalises the block and writes both copies; -1 on a failed write or when
 * the image was never patched with the ADV's sectors. */
int adv_store(void);

#endif
