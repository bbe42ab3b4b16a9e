// The ADV block: layout, checksum, verify-and-repair and editing by tag.
#include "installer/adv/adv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "installer/cli/cli.h"
#include "installer/io/byte_order.h"

unsigned char adv_block[ADV_BLOCK_SIZE];

namespace {

// Offsets inside one 512-byte copy.
enum {
    OFF_HEAD = 0,
    OFF_CHECKSUM = 4,
    OFF_PAYLOAD = 8,
    OFF_TAIL = 508,
};

// Sum of the words in [from, to) of a copy, modulo 2^32.
uint32_t word_sum(const unsigned char *copy, size_t from, size_t to)
{
    uint32_t sum = 0;
    for (size_t i = from; i < to; i += 4)
        sum += get_le32(copy + i);
    return sum;
}

bool copy_is_valid(const unsigned char *copy)
{
    return get_le32(copy + OFF_HEAD) == ADV_MAGIC_HEAD &&
           get_le32(copy + OFF_TAIL) == ADV_MAGIC_TAIL &&
           word_sum(copy, OFF_CHECKSUM, OFF_TAIL) == ADV_MAGIC_CHECK;
}

} // namespace

bool adv_copy_valid(const unsigned char *copy) { return copy_is_valid(copy); }

const unsigned char *adv_find_tag(const unsigned char *copy, unsigned tag, size_t *length)
{
    const unsigned char *list = copy + OFF_PAYLOAD;
    size_t pos = 0;
    while (ADV_PAYLOAD_SIZE - pos >= 2 && list[pos] != 0) {
        size_t size = static_cast<size_t>(list[pos + 1]) + 2;
        if (size > ADV_PAYLOAD_SIZE - pos)
            break;
        if (list[pos] == tag) {
            *length = list[pos + 1];
            return list + pos + 2;
        }
        pos += size;
    }
    return nullptr;
}

void adv_init(unsigned char *block)
{
    memset(block + OFF_PAYLOAD, 0, ADV_PAYLOAD_SIZE);
    adv_finalize(block);
}

void adv_finalize(unsigned char *block)
{
    put_le32(block + OFF_HEAD, ADV_MAGIC_HEAD);
    put_le32(block + OFF_CHECKSUM, ADV_MAGIC_CHECK - word_sum(block, OFF_PAYLOAD, OFF_TAIL));
    put_le32(block + OFF_TAIL, ADV_MAGIC_TAIL);
    memcpy(block + ADV_SIZE, block, ADV_SIZE);
}

int adv_verify(unsigned char *block)
{
    if (copy_is_valid(block)) {
        memcpy(block + ADV_SIZE, block, ADV_SIZE);
        return 0;
    }
    if (copy_is_valid(block + ADV_SIZE)) {
        memcpy(block, block + ADV_SIZE, ADV_SIZE);
        return 0;
    }
    adv_init(block);
    return -1;
}

int adv_set_tag(unsigned tag, size_t length, const void *data)
{
    if (tag == 0 || tag > 255) {
        errno = EINVAL;
        return -1;
    }
    if (length > 255) {
        errno = ENOSPC;
        return -1;
    }

    unsigned char list[ADV_PAYLOAD_SIZE];
    memcpy(list, adv_block + OFF_PAYLOAD, sizeof list);
    size_t pos = 0;
    size_t room = sizeof list; // always sizeof list - pos

    // Walk the records, dropping every one with this tag. A dropped record's
    // bytes at the end of the list are zeroed as it is removed, so a list
    // that filled the payload without an end byte runs into zeros rather
    // than into stale copies of the records moved down (which could keep a
    // run of identical records coming back for ever).
    do {
        unsigned t = list[pos];
        size_t size = static_cast<size_t>(list[pos + 1]) + 2;
        if (t == 0)
            break;
        if (t == tag) {
            if (size >= room)
                break; // reaches the payload's end: overwritten in place
            memmove(list + pos, list + pos + size, room - size);
            memset(list + sizeof list - size, 0, size);
            continue;
        }
        if (size > room)
            break; // damaged record: overwritten with what follows
        pos += size;
        room -= size;
    } while (room >= 2);

    if (length != 0) {
        if (room < length + 2) {
            errno = ENOSPC;
            return -1;
        }
        list[pos] = static_cast<unsigned char>(tag);
        list[pos + 1] = static_cast<unsigned char>(length);
        memcpy(list + pos + 2, data, length);
        pos += length + 2;
        room -= length + 2;
    }
    memset(list + pos, 0, room);

    memcpy(adv_block + OFF_PAYLOAD, list, sizeof list);
    adv_finalize(adv_block);
    return 0;
}

int apply_adv_options()
{
    int result = 0;
    if (install_options.reset_adv)
        adv_init(adv_block);
    if (install_options.once_command) {
        const char *text = install_options.once_command;
        if (adv_set_tag(ADV_TAG_ONCE, strlen(text), text) != 0) {
            fprintf(stderr, "%s: not enough space for boot-once command\n", program_name);
            result = -1;
        }
    }
    if (install_options.menu_save) {
        const char *label = install_options.menu_save;
        if (adv_set_tag(ADV_TAG_MENU_SAVE, strlen(label), label) != 0) {
            fprintf(stderr, "%s: not enough space for menu-save label\n", program_name);
            result = -1;
        }
    }
    return result;
}
