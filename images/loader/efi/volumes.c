/* The partitions the loader reads entries from under UEFI: those of every
 * disk the firmware shows through its block I/O, in a fixed order, and a
 * small cache of their first sectors' small reads.
 *
 * The order: the disk the loader was started from, then the other disks
 * by their firmware device paths (which follow the controller's address
 * and the port, so the order stays from boot to boot); within a disk the
 * start partition, the extended boot loader partitions, the others, each
 * by partition number. Partitions whose table type says they hold no file
 * system (swap, LVM and RAID members, encrypted volumes, Microsoft
 * reserved, BIOS boot, ...) are not read at all. */
#include "images/loader/core/firmware.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

enum { PARTS_MAX = FIRMWARE_VOLUMES, BLOCK_MAX = 64 * 1024 };

struct efi_part efi_parts[PARTS_MAX];
int efi_part_count;

static const struct efi_guid partition_info_guid = EFI_PARTITION_INFO_GUID;

/* GPT partition types, as their GUIDs' first three fields. */
struct gpt_type {
    uint32_t a;
    uint16_t b, c;
    uint8_t d[8];
};
static const struct gpt_type xbootldr_type = {
    0xbc13c2ff, 0x59e6, 0x4262, {0xa3, 0x52, 0xb2, 0x75, 0xfd, 0x6f, 0x71, 0x72}};
static const struct gpt_type esp_type = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
/* Types that hold no file system a reader could find entries on. */
static const struct gpt_type no_entries[] = {
    {0x0657fd6d, 0xa4ab, 0x43c4, {0x84, 0xe5, 0x09, 0x33, 0xc8, 0x4b, 0x4f, 0x4f}}, /* swap */
    {0xe6d6d379, 0xf507, 0x44c2, {0xa2, 0x3c, 0x23, 0x8f, 0x2a, 0x3d, 0xf9, 0x28}}, /* LVM */
    {0xa19d880f, 0x05fc, 0x4d3b, {0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e}}, /* RAID */
    {0xca7d7ccb, 0x63ed, 0x4c53, {0x86, 0x1c, 0x17, 0x42, 0x53, 0x60, 0x59, 0xcc}}, /* LUKS */
    {0x7ffec5c9, 0x2d00, 0x49b7, {0x89, 0x41, 0x3e, 0xa1, 0x0a, 0x55, 0x86, 0xb7}}, /* dm-crypt */
    {0x8da63339,
     0x0007,
     0x60c0,
     {0xc4, 0x36, 0x08, 0x3a, 0xc8, 0x23, 0x09, 0x08}}, /* Linux reserved */
    {0x21686148, 0x6449, 0x6e6f, {0x74, 0x4e, 0x65, 0x65, 0x64, 0x45, 0x46, 0x49}}, /* BIOS boot */
    {0xe3c9e316,
     0x0b5c,
     0x4db8,
     {0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae}}, /* MS reserved */
    {0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6a, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}}, /* WinRE */
    {0x5808c8aa, 0x7e8f, 0x42e0, {0x85, 0xd2, 0xe1, 0xe9, 0x04, 0x34, 0xcf, 0xb3}}, /* LDM meta */
    {0xaf9b60a0, 0x1431, 0x4f62, {0xbc, 0x68, 0x33, 0x11, 0x71, 0x4a, 0x69, 0xad}}, /* LDM data */
    {0xe75caf8f, 0xf680, 0x4cee, {0xaf, 0xb3, 0xb0, 0x01, 0xe5, 0x6e, 0xfc, 0x2d}}, /* Spaces */
};
/* MBR partition types likewise: swap, LVM, RAID, the extended ones. */
static const uint8_t mbr_no_entries[] = {0x82, 0x8e, 0xfd, 0x05, 0x0f, 0x85};

enum { PARTITION_INFO_MBR = 1, MBR_RECORD_TYPE = 4 };

static int type_is(const uint8_t *guid, const struct gpt_type *t)
{
    return fs_le32(guid) == t->a && fs_le16(guid + 4) == t->b && fs_le16(guid + 6) == t->c &&
           !memcmp(guid + 8, t->d, 8);
}

/* What the partition's table type says: PART_OTHER, PART_XBOOTLDR, or -1
 * when it holds no entries; *esp when it is an EFI system partition. */
static int type_kind(efi_handle h, int *esp)
{
    uint8_t *info;
    *esp = 0;
    if (efi_bs->handle_protocol(h, &partition_info_guid, (void **)&info) != EFI_SUCCESS)
        return PART_OTHER; /* unknown: read it */
    const uint8_t *entry = info + PARTITION_INFO_ENTRY;
    if (fs_le32(info + PARTITION_INFO_TYPE) == PARTITION_INFO_MBR) {
        for (unsigned i = 0; i < sizeof mbr_no_entries; ++i)
            if (entry[MBR_RECORD_TYPE] == mbr_no_entries[i])
                return -1;
        *esp = entry[MBR_RECORD_TYPE] == 0xef;
        return PART_OTHER;
    }
    if (fs_le32(info + PARTITION_INFO_TYPE) != PARTITION_INFO_GPT)
        return PART_OTHER;
    for (unsigned i = 0; i < sizeof no_entries / sizeof no_entries[0]; ++i)
        if (type_is(entry, &no_entries[i]))
            return -1;
    *esp = type_is(entry, &esp_type);
    return type_is(entry, &xbootldr_type) ? PART_XBOOTLDR : PART_OTHER;
}

static uint32_t node_size(const struct efi_device_path *n)
{
    return n->length[0] | (uint32_t)n->length[1] << 8;
}

static const struct efi_device_path *next_node(const struct efi_device_path *n)
{
    return (const struct efi_device_path *)((const uint8_t *)n + node_size(n));
}

/* The partition node of a path (the first hard-drive media node), and the
 * length of the path before it (the disk's path); NULL when none. */
static const struct efi_device_path *partition_node(const struct efi_device_path *p,
                                                    uint32_t *disk_len)
{
    for (const struct efi_device_path *n = p; n->type != DP_END && node_size(n) >= 4;
         n = next_node(n))
        if (n->type == DP_MEDIA && n->subtype == DP_MEDIA_HARD_DRIVE && node_size(n) >= 42) {
            *disk_len = (uint32_t)((const uint8_t *)n - (const uint8_t *)p);
            return n;
        }
    return 0;
}

/* The small-read cache: a few aligned runs of CACHE_SECTORS sectors, the
 * least recently used one refilled. The readers' probes read the first
 * sectors of a partition one after the other (FAT's and NTFS's boot
 * sector, ext's superblock) and their tables sector by sector. */
enum { CACHE_SECTORS = 8, CACHE_SLOTS = 16 };
static struct cache_slot {
    const struct efi_part *part; /* NULL: empty */
    uint64_t first;
    uint32_t used;
    uint8_t data[CACHE_SECTORS * 512] __attribute__((aligned(64)));
} cache[CACHE_SLOTS];
static uint32_t cache_clock;

void efi_cache_forget(const struct efi_part *p)
{
    for (int i = 0; i < CACHE_SLOTS; ++i)
        if (cache[i].part == p)
            cache[i].part = 0;
}

static struct cache_slot *cache_slot(struct efi_part *p, uint64_t first)
{
    struct cache_slot *s = &cache[0];
    for (int i = 0; i < CACHE_SLOTS; ++i) {
        if (cache[i].part == p && cache[i].first == first)
            return &cache[i];
        if (cache[i].used < s->used)
            s = &cache[i];
    }
    s->part = 0;
    if (efi_part_read(p, first, CACHE_SECTORS, s->data) < 0)
        return 0;
    s->part = p;
    s->first = first;
    return s;
}

static int part_read_cb(void *ctx, uint64_t sector, uint32_t count, void *buf)
{
    struct efi_part *p = (struct efi_part *)ctx;
    uint64_t first = sector & ~(uint64_t)(CACHE_SECTORS - 1);
    if (count && sector + count <= first + CACHE_SECTORS) {
        struct cache_slot *s = cache_slot(p, first);
        if (s) {
            s->used = ++cache_clock;
            memcpy(buf, s->data + (sector - first) * 512, count * 512);
            return 0;
        }
        /* The run reaches past the end, or a sector of it is bad. */
    }
    return efi_part_read(p, sector, count, buf);
}

static void *part_alloc_cb(void *ctx, uint32_t size)
{
    (void)ctx;
    return heap_alloc(size);
}

/* Device paths in a fixed order: by their bytes, a prefix first. */
static int path_cmp(const struct efi_device_path *a, uint32_t a_len,
                    const struct efi_device_path *b, uint32_t b_len)
{
    int r = memcmp(a, b, a_len < b_len ? a_len : b_len);
    return r ? r : (int)a_len - (int)b_len;
}

static int same_disk(const struct efi_part *a, const struct efi_part *b)
{
    return a->disk_len == b->disk_len && !memcmp(a->path, b->path, a->disk_len);
}

/* Whether a comes before b in the search order. */
static int before(const struct efi_part *a, const struct efi_part *b)
{
    if (!same_disk(a, b)) {
        if (a->start_disk != b->start_disk)
            return a->start_disk;
        return path_cmp(a->path, a->disk_len, b->path, b->disk_len) < 0;
    }
    return a->kind != b->kind ? a->kind < b->kind : a->number < b->number;
}

/* Keeps the partitions in search order; when the table is full, the last
 * one in that order makes room for one that comes before it (so the start
 * partition and its disk are kept on a machine with many partitions). */
static void add_part(const struct efi_part *p)
{
    if (efi_part_count == PARTS_MAX) {
        if (!before(p, &efi_parts[PARTS_MAX - 1]))
            return;
        efi_part_count--;
    }
    int i = efi_part_count++;
    for (; i > 0 && before(p, &efi_parts[i - 1]); --i)
        efi_parts[i] = efi_parts[i - 1];
    efi_parts[i] = *p;
}

/* The partition behind handle h, when it is one the loader can read and
 * (unless it is the start partition) its type may hold entries. */
static int part_of(efi_handle h, int start, struct efi_part *p)
{
    struct efi_block_io *io;
    struct efi_device_path *path;
    const struct efi_device_path *node;
    uint32_t disk_len;
    int esp;
    if (efi_bs->handle_protocol(h, &efi_block_io_guid, (void **)&io) ||
        efi_bs->handle_protocol(h, &efi_device_path_guid, (void **)&path) ||
        !io->media->logical_partition || !io->media->media_present || io->media->block_size < 512 ||
        io->media->block_size > BLOCK_MAX || io->media->block_size & 511 ||
        !(node = partition_node(path, &disk_len)))
        return 0;
    int kind = type_kind(h, &esp);
    struct efi_part q = {.handle = h,
                         .io = io,
                         .path = path,
                         .number = fs_le32((const uint8_t *)node + 4),
                         .kind = (uint8_t)(kind < 0 ? PART_OTHER : kind),
                         .esp = (uint8_t)esp,
                         .disk_len = disk_len,
                         .disk = {part_read_cb, part_alloc_cb, 0, ""}};
    *p = q;
    return kind >= 0 || start;
}

/* Numbers the disks in search order (1 the start disk) and points each
 * partition's reader at it. */
static void number_disks(void)
{
    uint8_t disk = 0;
    for (int i = 0; i < efi_part_count; ++i) {
        if (!i || !same_disk(&efi_parts[i], &efi_parts[i - 1]))
            ++disk;
        efi_parts[i].disk_number = disk;
        efi_parts[i].disk.ctx = &efi_parts[i];
    }
}

int efi_parts_find(efi_handle device)
{
    struct efi_part start;
    efi_handle *handles;
    uint64_t count;
    if (!part_of(device, 1, &start) ||
        efi_bs->locate_handle_buffer(EFI_BY_PROTOCOL, &efi_block_io_guid, 0, &count, &handles))
        return 0;
    for (uint64_t i = 0; i < count; ++i) {
        struct efi_part p;
        if (!part_of(handles[i], handles[i] == device, &p))
            continue;
        p.start_disk = same_disk(&p, &start);
        if (handles[i] == device)
            p.kind = PART_START;
        add_part(&p);
    }
    efi_bs->free_pool(handles);
    number_disks();
    return efi_part_count && efi_parts[0].kind == PART_START ? efi_part_count : 0;
}

struct efi_part *efi_part_of(const struct fs_volume *v) { return (struct efi_part *)v->disk->ctx; }
