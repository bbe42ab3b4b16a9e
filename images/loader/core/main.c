/* The boot flow every firmware shares: reads the settings and the boot
 * entries of the volumes the firmware names, shows the menu and starts
 * Linux or hands over to another program. */
#include "images/loader/core/main.h"

#include "images/loader/core/adv.h"
#include "images/loader/core/auto_entries.h"
#include "images/loader/core/bli.h"
#include "images/loader/core/boot_count.h"
#include "images/loader/core/console.h"
#include "images/loader/core/firmware.h"
#include "images/loader/core/graphics.h"
#include "images/loader/core/linux_plan.h"
#include "images/loader/core/mem.h"
#include "images/loader/core/menu.h"
#include "images/loader/core/uki_scan.h"

/* The firmware's volumes by their number; ops is NULL in those no reader
 * recognised. */
static struct fs_volume volumes[FIRMWARE_VOLUMES];
static int volume_count; /* up to the last one recognised */
static struct menu menu;
static struct boot_entry chosen; /* a copy: loading a kernel overwrites the list */
static char cmdline[LINUX_CMDLINE_MAX];

/* Like fs_mount, but what a reader took while finding that the disk is not
 * its kind goes back to the heap before the next one looks. */
static int mount_volume(struct fs_volume *v, struct fs_disk *d)
{
    uint32_t mark = heap_mark();
    for (unsigned i = 0; i < fs_mount_count; ++i) {
        int r = fs_mounts[i](v, d);
        if (r != FS_E_NOFS)
            return r;
        heap_release(mark);
    }
    return FS_E_NOFS;
}

/* Mounts every volume the firmware names that a reader recognises. The
 * first is the one the loader was started from: that it cannot be read is
 * said. */
static void mount_volumes(void)
{
    for (int i = 0; i < FIRMWARE_VOLUMES; ++i) {
        struct fs_disk *d = firmware_volume(i);
        if (!d)
            return;
        int r = mount_volume(&volumes[i], d);
        if (r == 0) {
            volume_count = i + 1;
            continue;
        }
        volumes[i].ops = 0; /* a reader may have got that far */
        if (i && r != FS_E_NOFS)
            console_printf("volume %d: ", i + 1);
        if (!i || r != FS_E_NOFS)
            console_printf("Cannot read the file system: %s\n", fs_error_text(r));
    }
}

/* Reads the entries; applies the tries boot counting took and tells the
 * system what was found. */
static int scan_entries(void)
{
    int r = menu_scan(volumes, volume_count, &menu);
    boot_count_apply(&menu);
    bli_menu(&menu);
    return r;
}

static void show_record(const char *label, int tag)
{
    uint32_t len;
    const char *data = adv_get(tag, &len);
    if (data) {
        console_puts(label);
        console_write(data, len);
        console_putc('\n');
    }
}

static void store_adv(void)
{
    if (adv_store() < 0)
        console_puts("TARVOKEN: cannot write the ADV back\n");
}

/* Appends " text" (len bytes) to the command line when there is room. */
static void append_options(const char *text, uint32_t len)
{
    uint32_t n = (uint32_t)strlen(cmdline);
    if (!len)
        return;
    if (n + 1 + len + 1 > sizeof cmdline) {
        console_puts("Options dropped: the command line would be too long\n");
        return;
    }
    if (n)
        cmdline[n++] = ' ';
    memcpy(cmdline + n, text, len);
    cmdline[n + len] = 0;
}

int32_t boot_cmdline_length(uint32_t cmdline_size, const char *line, uint32_t keep)
{
    uint32_t limit = linux_cmdline_limit(cmdline_size), len = (uint32_t)strlen(line), out;
    int r = linux_cmdline_fit(limit, len, keep, &out);
    if (r != LINUX_CMDLINE_FITS)
        console_printf("%s: %u bytes of command line, the kernel takes %u\n",
                       r == LINUX_CMDLINE_ONCE_DROPPED ? "Boot-once options dropped"
                                                       : "Command line too long",
                       len, limit);
    return r == LINUX_CMDLINE_TOO_LONG ? -1 : (int32_t)out;
}

static void save_choice(const char *id);

/* Boots the entry at pos in the menu; picked says the administrator chose
 * it at the keyboard. Returns only when it could not be loaded. */
static void boot_entry_now(int pos, const char *extra, uint32_t extra_len, int edited, int picked)
{
    static char count_path[ENTRY_PATH_SIZE];
    int from = FIRMWARE_VOLUMES > 1 ? menu.from[menu.order[pos]] : 0;
    struct fs_volume *v = &volumes[from];
    boot_count_try(&menu, pos, v, count_path, sizeof count_path);
    chosen = menu.list[menu.order[pos]];
    bli_booting(&chosen, count_path);
    if (!edited) {
        cmdline[0] = 0;
        append_options(chosen.options, (uint32_t)strlen(chosen.options));
    }
    uint32_t keep = (uint32_t)strlen(cmdline);
    append_options(extra, extra_len);
    console_printf("Booting %s\n", chosen.title[0] ? chosen.title : chosen.id);
    const char *root = menu.root[from];
    int hand_over = (int)FIRMWARE_ENTRIES == ENTRY_FOR_EFI ? chosen.efi[0] : chosen.chainload[0];
    if ((int)FIRMWARE_ENTRIES == ENTRY_FOR_EFI && chosen.uki)
        uki_set_options(&chosen, cmdline);
    if ((int)FIRMWARE_ENTRIES == ENTRY_FOR_EFI && chosen.automatic == ENTRY_AUTO_FIRMWARE_SETUP)
        firmware_setup_start(); /* back only when it cannot */
    else if ((hand_over ? hand_over_load(v, root, &chosen)
                        : linux_load(v, root, &chosen, cmdline, keep)) == 0) {
        if (picked)
            save_choice(chosen.id); /* the list is gone by now */
        if (hand_over)
            hand_over_start();
        else
            linux_start();
    }
}

/* After a failed start: a kernel may have overwritten the entries, so
 * they are read again. */
static void scan_again(void)
{
    if (scan_entries() < 0)
        firmware_give_up();
}

enum { PICKED_FAILED_WAIT_MS = 30000, NEXT_ENTRY_WAIT_MS = 5000 };

/* Starts the entry at pos and, as no one is at the keyboard, each next
 * entry in menu order when one cannot be started, each at most once;
 * returns when a key asks for the menu, or when none could be started. */
static void boot_unattended(int pos, const char *extra, uint32_t extra_len)
{
    for (int n = 0; n < menu.count; ++n) {
        boot_entry_now(pos, extra, extra_len, 0, 0);
        extra_len = 0;
        if (n + 1 == menu.count)
            break;
        console_puts("The next entry in 5 s; a key shows the menu\n");
        int key = console_getkey(NEXT_ENTRY_WAIT_MS);
        scan_again();
        if (key != KEY_NONE)
            return;
        /* A try taken may have moved the entry to the end. */
        int at =
            entries_find(menu.list, menu.order, menu.count, chosen.id, (uint32_t)strlen(chosen.id));
        pos = ((at >= 0 ? at : pos) + 1) % menu.count;
    }
    scan_again(); /* none could be started: the menu */
}

/* Remembers the entry picked at the keyboard when the default follows
 * the menu-save label. */
static void save_choice(const char *id)
{
    if (!loader_conf_uses_saved(&menu.conf))
        return;
    uint32_t len = (uint32_t)strlen(id), old_len;
    const char *old = adv_get(ADV_TAG_MENU_SAVE, &old_len);
    if (old && old_len == len && !memcmp(old, id, len))
        return;
    if (adv_set(ADV_TAG_MENU_SAVE, id, len) == 0)
        store_adv();
}

/* The boot-once command is removed before anything else happens, so that
 * it runs once whatever follows. Returns its entry's position or -1; the
 * options are copied to extra. */
static int take_boot_once(char *extra, uint32_t *extra_len)
{
    static char command[256];
    uint32_t len, var_len = bli_take_once(command, sizeof command);
    const char *data = adv_get(ADV_TAG_BOOT_ONCE, &len);
    if (!data && var_len) { /* the EFI variable's entry, without options */
        console_printf("LoaderEntryOneShot: %s\n", command);
        int pos = entries_find(menu.list, menu.order, menu.count, command, var_len);
        if (pos < 0)
            console_printf("LoaderEntryOneShot: no entry named %s\n", command);
        return pos;
    }
    if (var_len)
        console_printf("LoaderEntryOneShot %s not used: the boot-once command comes first\n",
                       command);
    if (!data)
        return -1;
    memcpy(command, data, len);
    adv_set(ADV_TAG_BOOT_ONCE, 0, 0);
    if (adv_store() == 0)
        console_puts("boot-once command cleared\n");
    else
        console_puts("TARVOKEN: cannot write the ADV back\n");
    if (!menu.count)
        return -1;
    uint32_t id_at, id_len, rest, rest_len;
    boot_once_split(command, len, &id_at, &id_len, &rest, &rest_len);
    int pos = entries_find(menu.list, menu.order, menu.count, command + id_at, id_len);
    if (pos < 0) {
        console_printf("boot-once: no entry named %.*s\n", (int)id_len, command + id_at);
        return -1;
    }
    memcpy(extra, command + rest, rest_len);
    *extra_len = rest_len;
    return pos;
}

/* LoaderEntryDefault comes first when it names an entry ("@saved": the
 * menu-save label, whatever loader.conf says), then loader.conf and the
 * menu-save label; an entry with no tries left gives way to one with. */
static int find_default(void)
{
    static char var[ENTRY_ID_SIZE];
    static struct loader_conf saved_rule;
    const struct loader_conf *conf = &menu.conf;
    uint32_t saved_len = 0, var_len = bli_default(var, sizeof var);
    const char *saved = adv_get(ADV_TAG_MENU_SAVE, &saved_len);
    int pos = -1;
    if (var_len == 6 && !memcmp(var, "@saved", 6)) {
        saved_rule = menu.conf;
        saved_rule.default_saved = true;
        conf = &saved_rule;
    } else if (var_len) {
        pos = entries_find(menu.list, menu.order, menu.count, var, var_len);
    }
    if (pos < 0)
        pos =
            entries_default(menu.list, menu.order, menu.count, conf, saved ? saved : "", saved_len);
    return boot_count_default(&menu, pos);
}

/* The menu and what follows; after_failure: an entry was tried already,
 * so the menu waits for a key. */
static __attribute__((noreturn)) void run_menu(int after_failure)
{
    int timeout = after_failure ? -1 : bli_timeout(menu.conf.timeout);
    if (timeout == 0 && console_key_held()) {
        timeout = -1;
        while (console_getkey(0) != KEY_NONE)
            ; /* the key that asked for the menu */
    }
    for (;;) {
        int def = find_default();
        int pos = def, picked = 0, edited = 0;
#ifdef KIT_FIRMWARE_EFI
        static int graphics; /* started with the first menu shown */
        if (timeout != 0 && !graphics) {
            graphics = 1;
            graphics_start(&volumes[menu.from[0]], &menu.conf.look);
        }
#endif
        if (timeout != 0)
            pos = menu_choose(&menu, def, timeout, cmdline, sizeof cmdline, &picked, &edited);
        if (picked) {
            boot_entry_now(pos, "", 0, edited, picked);
            console_puts("Press a key to return to the menu\n");
            console_getkey(PICKED_FAILED_WAIT_MS);
            scan_again();
        } else {
            boot_unattended(pos, "", 0);
        }
        timeout = -1; /* after a failure the menu waits */
    }
}

void boot_main(void)
{
    static char extra[256];
    uint32_t extra_len = 0;
    console_puts("TARVOKEN loader started\n");
    firmware_show_origin();
    if (adv_load() < 0)
        console_puts("no valid ADV\n");
    show_record("boot-once: ", ADV_TAG_BOOT_ONCE);
    show_record("menu-save: ", ADV_TAG_MENU_SAVE);

    mount_volumes();
    if (volume_count && scan_entries() < 0)
        console_puts("No boot entries in /loader/entries or /boot/loader/entries\n");

    int once = take_boot_once(extra, &extra_len);
    if (!menu.count)
        firmware_give_up();
    if (once >= 0)
        boot_unattended(once, extra, extra_len);
    run_menu(once >= 0);
}
