// The ADV: a 1024-byte block of two checksummed 512-byte copies of a tagged
// record list, and where it is read from and written to.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
    ADV_SIZE = 512,        // one copy
    ADV_BLOCK_SIZE = 1024, // both copies
    ADV_PAYLOAD_SIZE = 500,
    ADV_TAG_ONCE = 1,       // boot-once command
    ADV_TAG_MENU_SAVE = 2,  // menu-save label
    ADV_TAG_BOOT_COUNT = 3, // the tries the loader's boot counting took
};

constexpr uint32_t ADV_MAGIC_HEAD = 0x5A2D2FA5u;
constexpr uint32_t ADV_MAGIC_CHECK = 0xA3041767u;
constexpr uint32_t ADV_MAGIC_TAIL = 0xDD28BF64u;

extern unsigned char adv_block[ADV_BLOCK_SIZE];

void adv_init(unsigned char *block);
void adv_finalize(unsigned char *block);
int adv_verify(unsigned char *block);
int adv_set_tag(unsigned tag, size_t length, const void *data);
// Whether one 512-byte copy holds both magics and a sound checksum.
bool adv_copy_valid(const unsigned char *copy);
// The data of the first record with tag in one copy's record list (walked
// as the loader walks it), with its length in *length; null when none.
const unsigned char *adv_find_tag(const unsigned char *copy, unsigned tag, size_t *length);
int apply_adv_options();

// Persistence.
int read_adv_file(const char *directory, const char *file_name);
int read_adv_from_install(const char *directory, int device_fd, const char **file_name_out);
int write_adv_file(const char *directory, const char *file_name);
