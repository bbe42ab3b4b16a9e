/* The boot loader interface under UEFI: EFI variables of the vendor GUID
 * 4a67b082-0a4c-41cf-b6c7-440b29bb8c4f. What the loader sets (its name,
 * the firmware, where it was started from, the times, the entries, the
 * entry booted) lives until the machine is reset; what the system sets
 * for the loader (LoaderEntryDefault, LoaderEntryOneShot,
 * LoaderConfigTimeout, LoaderConfigTimeoutOneShot) is read here, and the
 * one-shot variables are removed once read. Strings are UTF-16, each
 * ending in a NUL character. */
#include "images/loader/efi/bli.h"

#include "images/loader/core/bli.h"
#include "images/loader/core/mem.h"
#include "images/loader/efi/efi.h"

static const struct efi_guid loader_guid = {
    0x4a67b082, 0x0a4c, 0x41cf, {0xb6, 0xc7, 0x44, 0x0b, 0x29, 0xbb, 0x8c, 0x4f}};

enum {
    VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
    FEATURE_CONFIG_TIMEOUT = 1 << 0,
    FEATURE_CONFIG_TIMEOUT_ONE_SHOT = 1 << 1,
    FEATURE_ENTRY_DEFAULT = 1 << 2,
    FEATURE_ENTRY_ONESHOT = 1 << 3,
    FEATURE_BOOT_COUNTING = 1 << 4,
    FEATURE_XBOOTLDR = 1 << 5,
    FEATURE_SORT_KEY = 1 << 8,
    FEATURE_SAVED_ENTRY = 1 << 9,
    TEXT_MAX = 512, /* characters of one string variable */
};

static uint64_t ticks_per_us;
static char16 text[TEXT_MAX];

static uint64_t tsc(void)
{
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t)hi << 32 | lo;
}

/* Microseconds since the processor's reset, from its time-stamp counter. */
static uint64_t now_us(void) { return ticks_per_us ? tsc() / ticks_per_us : 0; }

static void set_var(const char16 *name, const void *data, uint64_t size)
{
    efi_st->runtime_services->set_variable(name, &loader_guid, VOLATILE, size, data);
}

static uint32_t text_len(const char16 *s)
{
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

static void set_text(const char16 *name, const char16 *s)
{
    set_var(name, s, (text_len(s) + 1) * 2ull);
}

/* Appends the UTF-8 string s to out at *n (at most max characters, NUL
 * included); bytes that are not UTF-8 become '?'. */
static void put_utf8(char16 *out, uint32_t *n, uint32_t max, const char *s)
{
    const uint8_t *p = (const uint8_t *)s;
    while (*p && *n + 3 <= max) {
        uint32_t c = *p++, more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (c >= 0x80 && c < 0xc0)
            c = '?';
        c &= 0xff >> (more + 1 + (more > 0));
        for (; more; --more, ++p) {
            if ((*p & 0xc0) != 0x80) {
                c = '?';
                break;
            }
            c = c << 6 | (*p & 0x3f);
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out[(*n)++] = (char16)(0xd800 | c >> 10);
            c = 0xdc00 | (c & 0x3ff);
        }
        out[(*n)++] = (char16)c;
    }
    out[*n] = 0;
}

static void put_number(char16 *out, uint32_t *n, uint64_t v, uint32_t width)
{
    char digits[24];
    uint32_t k = 0;
    do
        digits[k++] = (char)('0' + v % 10);
    while ((v /= 10) || k < width);
    while (k)
        out[(*n)++] = (char16)digits[--k];
    out[*n] = 0;
}

static void set_time(const char16 *name, uint64_t us)
{
    uint32_t n = 0;
    put_number(text, &n, us, 1);
    set_text(name, text);
}

/* "MAJOR.MM" of a UEFI revision. */
static void put_revision(char16 *out, uint32_t *n, uint32_t rev)
{
    put_number(out, n, rev >> 16, 1);
    out[(*n)++] = '.';
    put_number(out, n, rev & 0xffff, 2);
}

static const char hex[] = "0123456789ABCDEF";

/* A GPT partition GUID (on disk: three little-endian fields, then eight
 * bytes) in its usual text form. */
static void put_guid(char16 *out, const uint8_t *g)
{
    static const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    uint32_t n = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[n++] = '-';
        out[n++] = (char16)hex[g[order[i]] >> 4];
        out[n++] = (char16)hex[g[order[i]] & 15];
    }
    out[n] = 0;
}

/* LoaderDevicePartUUID: the GPT partition GUID of the hard-drive node of
 * the device the loader was started from. */
static void set_part_uuid(efi_handle device)
{
    const struct efi_device_path *p;
    if (efi_bs->handle_protocol(device, &efi_device_path_guid, (void **)&p) != EFI_SUCCESS)
        return;
    for (; p->type != DP_END; p = (const void *)((const uint8_t *)p + fs_le16(p->length))) {
        const uint8_t *node = (const uint8_t *)p;
        if (fs_le16(p->length) < 4)
            return;
        if (p->type == DP_MEDIA && p->subtype == DP_MEDIA_HARD_DRIVE && fs_le16(p->length) >= 42 &&
            node[41] == 2 /* GUID signature */) {
            put_guid(text, node + 24);
            set_text(L"LoaderDevicePartUUID", text);
            return;
        }
    }
}

/* LoaderImageIdentifier: the loader's path on that device, as the
 * firmware gave it ("\EFI\BOOT\BOOTX64.EFI"). */
static void set_image_path(const struct efi_device_path *p)
{
    uint32_t n = 0;
    for (; p && p->type != DP_END; p = (const void *)((const uint8_t *)p + fs_le16(p->length))) {
        if (fs_le16(p->length) < 4)
            return;
        if (p->type != DP_MEDIA || p->subtype != DP_MEDIA_FILE)
            continue;
        const uint8_t *name = (const uint8_t *)p + 4;
        for (uint32_t i = 0; i + 1 < fs_le16(p->length) - 4u && n + 2 < TEXT_MAX; i += 2) {
            char16 c = (char16)fs_le16(name + i);
            if (!c)
                break;
            if (c == '\\' && n && text[n - 1] == '\\')
                continue;
            if (n == 0 && c != '\\')
                text[n++] = '\\';
            text[n++] = c;
        }
    }
    text[n] = 0;
    if (n)
        set_text(L"LoaderImageIdentifier", text);
}

void bli_start(uint64_t started, efi_handle device, const struct efi_device_path *file)
{
    uint64_t t0 = tsc();
    efi_bs->stall(1000);
    ticks_per_us = (tsc() - t0) / 1000;
    set_time(L"LoaderTimeInitUSec", ticks_per_us ? started / ticks_per_us : 0);

    uint32_t n = 0;
    put_utf8(text, &n, TEXT_MAX, "TARVOKEN " KIT_VERSION);
    set_text(L"LoaderInfo", text);
    n = 0;
    for (const char16 *v = efi_st->firmware_vendor; v && *v && n + 16 < TEXT_MAX; ++v)
        text[n++] = *v;
    text[n++] = ' ';
    put_revision(text, &n, efi_st->firmware_revision);
    set_text(L"LoaderFirmwareInfo", text);
    n = 0;
    put_utf8(text, &n, TEXT_MAX, "UEFI ");
    put_revision(text, &n, efi_st->hdr.revision);
    set_text(L"LoaderFirmwareType", text);

    /* Boot counting: FAT entry files are renamed, the others' tries kept
     * in the ADV (when there is one). */
    uint64_t features = FEATURE_CONFIG_TIMEOUT | FEATURE_CONFIG_TIMEOUT_ONE_SHOT |
                        FEATURE_ENTRY_DEFAULT | FEATURE_ENTRY_ONESHOT | FEATURE_BOOT_COUNTING |
                        FEATURE_XBOOTLDR | FEATURE_SORT_KEY | FEATURE_SAVED_ENTRY;
    uint8_t le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = (uint8_t)(features >> (8 * i));
    set_var(L"LoaderFeatures", le, sizeof le);
    if (device)
        set_part_uuid(device);
    set_image_path(file);
}

uint64_t bli_now_ticks(void) { return tsc(); }

/* The id as the system names the entry: for an entry file the file name
 * with ".conf" (the boot counter left out); for a unified kernel image or
 * an entry the loader made itself, the id. */
static void put_id(char16 *out, uint32_t *n, uint32_t max, const struct boot_entry *e)
{
    put_utf8(out, n, max, e->id);
    if (!e->uki && !e->automatic)
        put_utf8(out, n, max, ".conf");
}

void bli_menu(const struct menu *m)
{
    static int menu_time_set;
    uint32_t max = (uint32_t)m->count * (ENTRY_ID_SIZE + 8) + 1, n = 0;
    char16 *list = 0;
    if (efi_bs->allocate_pool(EFI_LOADER_DATA, max * 2ull, (void **)&list) != EFI_SUCCESS)
        return;
    for (int i = 0; i < m->count; ++i) {
        put_id(list, &n, max, &m->list[m->order[i]]);
        ++n; /* each id ends in its NUL */
    }
    set_var(L"LoaderEntries", list, n * 2ull);
    efi_bs->free_pool(list);
    if (!menu_time_set++)
        set_time(L"LoaderTimeMenuUSec", now_us());
}

/* A string variable the system set, as UTF-8 (characters beyond ASCII
 * become '?'), ".conf" at its end dropped; its length, or 0. */
static uint32_t get_id(const char16 *name, char *out, uint32_t size)
{
    uint64_t bytes = sizeof text - 2;
    uint32_t attr, n = 0;
    if (efi_st->runtime_services->get_variable(name, &loader_guid, &attr, &bytes, text) !=
        EFI_SUCCESS)
        return 0;
    for (uint32_t i = 0; i < bytes / 2 && text[i] && n + 1 < size; ++i)
        out[n++] = text[i] < 0x80 ? (char)text[i] : '?';
    if (n > 5 && !memcmp(out + n - 5, ".conf", 5))
        n -= 5;
    out[n] = 0;
    return n;
}

static void remove_var(const char16 *name)
{
    efi_st->runtime_services->set_variable(name, &loader_guid, 0, 0, 0);
}

uint32_t bli_take_once(char *id, uint32_t size)
{
    uint32_t n = get_id(L"LoaderEntryOneShot", id, size);
    if (n)
        remove_var(L"LoaderEntryOneShot");
    return n;
}

uint32_t bli_default(char *id, uint32_t size) { return get_id(L"LoaderEntryDefault", id, size); }

/* A timeout variable's value: seconds, -1 to wait ("menu-force"), 0 for
 * "menu-hidden" and "menu-disabled"; -2 when absent or not one of those. */
static int timeout_of(const char16 *name)
{
    char v[16];
    uint32_t n = get_id(name, v, sizeof v);
    if (!n)
        return -2;
    if (!memcmp(v, "menu-force", 11))
        return -1;
    if (!memcmp(v, "menu-hidden", 12) || !memcmp(v, "menu-disabled", 14))
        return 0;
    int t = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (v[i] < '0' || v[i] > '9')
            return -2;
        t = t * 10 + (v[i] - '0');
        if (t > 3600)
            t = 3600;
    }
    return t;
}

int bli_timeout(int conf_timeout)
{
    int once = timeout_of(L"LoaderConfigTimeoutOneShot");
    if (once != -2) {
        remove_var(L"LoaderConfigTimeoutOneShot");
        return once;
    }
    int t = timeout_of(L"LoaderConfigTimeout");
    return t != -2 ? t : conf_timeout;
}

void bli_booting(const struct boot_entry *e, const char *count_path)
{
    uint32_t n = 0;
    put_id(text, &n, TEXT_MAX, e);
    set_text(L"LoaderEntrySelected", text);
    if (count_path[0]) {
        n = 0;
        put_utf8(text, &n, TEXT_MAX, count_path);
        for (uint32_t i = 0; i < n; ++i)
            if (text[i] == '/')
                text[i] = '\\';
        set_text(L"LoaderBootCountPath", text);
    }
    set_time(L"LoaderTimeExecUSec", now_us());
}
