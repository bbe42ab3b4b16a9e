/* Boot entries in the UAPI group's type 1 layout (kernel-install's), the
 * loader.conf settings beside them, the order of the menu and the choice of
 * the default entry.
 *
 * Pure text handling: no disk, no console. The same source builds
 * freestanding for the loader and hosted for the tests, so only <stdint.h>,
 * <stddef.h> and <stdbool.h> may be included. Every copy into a fixed field
 * is bounded: a value too long for its field makes the entry not shown
 * (entry_parse returns 0 with ENTRY_BAD_LONG in why), never an overrun. */
#ifndef KIT_ENTRIES_H
#define KIT_ENTRIES_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

enum {
    ENTRY_ID_SIZE = 96,
    ENTRY_TITLE_SIZE = 128,
    ENTRY_FIELD_SIZE = 64, /* version, machine-id, sort-key, architecture */
    ENTRY_PATH_SIZE = 192, /* linux and each initrd */
    ENTRY_INITRDS = 8,
    ENTRY_OPTIONS_SIZE = 1024, /* the joined options, NUL included */
    ENTRY_CHAINLOAD_SIZE = 32,
    ENTRIES_MAX = 256,       /* entry files read from one directory */
    ENTRY_COUNTER_SIZE = 16, /* "+LEFT-DONE", NUL included */
};

/* Why an entry is not shown (entry_parse's *why). */
enum {
    ENTRY_SHOWN = 0,
    ENTRY_BAD_NO_LINUX,  /* neither linux nor chainload */
    ENTRY_BAD_FIRMWARE,  /* a key only another firmware can use (efi, ...) */
    ENTRY_BAD_ARCH,      /* architecture other than x86/x64 */
    ENTRY_BAD_LONG,      /* a value longer than its field */
    ENTRY_BAD_MANY,      /* more initrd lines than ENTRY_INITRDS */
    ENTRY_BAD_CHAINLOAD, /* a chainload value that is not "hdN [P]", or beside linux */
};

/* The firmware an entry is read for (entry_parse_for). */
enum { ENTRY_FOR_BIOS = 0, ENTRY_FOR_EFI = 1 };

struct boot_entry {
    char id[ENTRY_ID_SIZE]; /* file name without ".conf" */
    char title[ENTRY_TITLE_SIZE];
    char version[ENTRY_FIELD_SIZE];
    char machine_id[ENTRY_FIELD_SIZE];
    char sort_key[ENTRY_FIELD_SIZE];
    char architecture[ENTRY_FIELD_SIZE];
    char linux_path[ENTRY_PATH_SIZE];
    char initrd[ENTRY_INITRDS][ENTRY_PATH_SIZE];
    int initrd_count;
    char options[ENTRY_OPTIONS_SIZE];     /* every options line, joined by one space */
    char chainload[ENTRY_CHAINLOAD_SIZE]; /* "hdN [P]" for a hand-over entry, else empty */
    char efi[ENTRY_PATH_SIZE]; /* the EFI program of a hand-over entry under UEFI, else empty */
    /* Boot counting: a file named "ID+LEFT[-DONE].conf" has the id ID and
     * counter "+LEFT[-DONE]" (as in the name); tries_left and tries_done
     * are its numbers, less and more what the loader counted elsewhere
     * (the ADV). tries_left is -1 for an entry without a counter. */
    char counter[ENTRY_COUNTER_SIZE];
    int tries_left, tries_done;
    uint8_t uki; /* ENTRY_UKI_* : a unified kernel image (efi under UEFI, linux_path under BIOS) */
    uint8_t automatic; /* ENTRY_AUTO_*: made by the loader, from no entry file */
};
enum {
    ENTRY_AUTO_NONE = 0,
    ENTRY_AUTO_PROGRAM = 1,        /* another system's boot program, found (efi or chainload) */
    ENTRY_AUTO_FIRMWARE_SETUP = 2, /* reboots into the firmware's setup */
};
enum {
    ENTRY_UKI_NONE = 0,
    ENTRY_UKI = 1,        /* its command line is the entry's options */
    ENTRY_UKI_LOCKED = 2, /* under Secure Boot: the image's own command line, not editable */
};

/* Parses the text (len bytes, not NUL-terminated) of the entry file
 * "<id>.conf". Lines end at '\n' (a '\r' before it is dropped); leading and
 * trailing blanks and tabs of a line are dropped; blank lines and lines
 * starting with '#' are skipped. A line is a key, blanks or tabs, and the
 * value (the rest of the line, trimmed). Keys: title, version, machine-id,
 * sort-key, linux, initrd (repeats, kept in order), options (repeats,
 * joined with one space), architecture; efi and devicetree and
 * devicetree-overlay mark an entry for other firmware; chainload, a key of
 * our own, makes a hand-over entry (see entry_chainload_target), which
 * must not have a linux line; uki names a unified kernel image to start
 * (under UEFI as an efi program, under the BIOS as linux; e->uki is set),
 * which must not be beside linux or efi; other keys are ignored. A later
 * title/version/... line replaces an earlier one.
 * Returns 1 when the entry is shown, 0 when not (*why says why, why may be
 * NULL). id_len must be below ENTRY_ID_SIZE or the entry is not shown. */
int entry_parse(struct boot_entry *e, const char *id, uint32_t id_len, const char *text,
                uint32_t len, int *why);

/* entry_parse for the firmware the entry is to start on. ENTRY_FOR_BIOS is
 * entry_parse. ENTRY_FOR_EFI turns the roles round: an efi line (kept in
 * e->efi) makes a hand-over entry that starts that EFI program and must
 * not have a linux line (ENTRY_BAD_CHAINLOAD), and a chainload line, which
 * only a BIOS can follow, makes the entry not shown (ENTRY_BAD_FIRMWARE). */
int entry_parse_for(struct boot_entry *e, int firmware, const char *id, uint32_t id_len,
                    const char *text, uint32_t len, int *why);

/* The target of a chainload value: "hdN" (BIOS hard disk N, 0 to 15: drive
 * 0x80 + N) and optionally, after blanks or tabs, a partition number 0 to 4
 * of that disk's partition table (0 or none: the disk's first sector).
 * Returns N and sets *part, or -1 when the value is not of that form. */
int entry_chainload_target(const char *value, int *part);

/* Whether a directory entry (name, len bytes) is an entry file: "ID.conf",
 * not a directory, not starting with '.'. The length of ID, or -1. */
int32_t entry_file_id(const char *name, uint32_t len, bool is_dir);

/* Splits a boot counter "+LEFT" or "+LEFT-DONE" (decimal, at most 9999
 * each) off the end of the name (len bytes, without ".conf"): the length
 * of the rest, with *left and *done set (done 0 when absent); len with
 * *left = -1 when the name ends in no counter. */
uint32_t entry_counter_split(const char *name, uint32_t len, int *left, int *done);

/* The version comparison of the UAPI group's version format: <0, 0, >0. */
int entry_version_cmp(const char *a, const char *b);

/* Orders the menu: entries with no tries left (a boot counter at +0) go
 * after all others; within each of the two groups, entries with a sort-key first, by sort-key (plain byte
 * order, ascending), then machine-id (ascending), then version (descending
 * by entry_version_cmp); entries without a sort-key after them, by id in
 * descending version order. Entries alike in those keys go by id in
 * descending version order, then by plain byte order of the id, so the
 * order does not depend on the input order. order[] holds indices into
 * list and is rearranged. */
void entries_sort(const struct boot_entry *list, int *order, int n);

enum { LOADER_CONF_PASSWORD_SIZE = 224 }; /* holds PASSWORD_FORM_SIZE (core/password.h) */

/* The graphical menu's keys (UEFI): the background picture (a path on the
 * partition of loader.conf, "" none) filling the screen or centred, the
 * colours as 0xRRGGBB (-1 where not given), the font's scale (0: from the
 * screen's size) and the console mode (CONSOLE_MODE_*, or a mode number
 * from 0). */
enum { LOOK_FILL = 0, LOOK_CENTER = 1 };
enum { CONSOLE_MODE_KEEP = -1, CONSOLE_MODE_AUTO = -2, CONSOLE_MODE_MAX = -3 };
struct loader_look {
    char background[ENTRY_PATH_SIZE];
    int background_mode;
    int32_t color_normal, color_highlight, color_background;
    int font_scale;
    int console_mode;
};

struct loader_conf {
    char default_pattern[ENTRY_ID_SIZE]; /* empty: no default line */
    bool default_saved;                  /* default @saved */
    int timeout;                         /* seconds, 5 when absent; -1 wait for a key */
    bool no_auto_entries;                /* auto-entries no: no other systems found by the loader */
    bool no_auto_firmware;               /* auto-firmware no: no firmware-setup entry */
    bool editor_off;                     /* editor no: the command line cannot be edited */
    /* editor-password: the stored form of the editor's password, or empty */
    char editor_password[LOADER_CONF_PASSWORD_SIZE];
    struct loader_look look; /* the graphical menu's keys (left at none by the BIOS loader) */
};

/* Parses loader.conf (keys default, timeout, auto-entries, auto-firmware,
 * editor and editor-password; others ignored). editor takes yes, no, true,
 * false, on, off, 1 and 0 (others are ignored); editor-password the stored
 * form as it is. A timeout
 * that is not a number of seconds (0 to 3600) is ignored, except
 * "menu-force", which waits for a key (-1). */
void loader_conf_parse(struct loader_conf *c, const char *text, uint32_t len);

/* Glob match of '*', '?' and '[...]' (with ranges and '!') over the whole
 * of s. */
bool entry_glob_match(const char *pattern, const char *s);

/* Whether the menu-save label is the rule for the default: loader.conf says
 * default @saved, or has no default line. */
bool loader_conf_uses_saved(const struct loader_conf *c);

/* The default entry's position in order[] (0 to n-1): when the saved rule
 * applies, the entry whose id equals saved (saved_len bytes); otherwise the
 * first entry in menu order whose id, or id with ".conf", matches the
 * pattern. Falls back to 0
 * when nothing matches. -1 when n is 0. */
int entries_default(const struct boot_entry *list, const int *order, int n,
                    const struct loader_conf *c, const char *saved, uint32_t saved_len);

/* Finds the entry whose id is exactly name (name_len bytes); its position in
 * order[] or -1. */
int entries_find(const struct boot_entry *list, const int *order, int n, const char *name,
                 uint32_t name_len);

/* Splits a boot-once command "ENTRY [OPTIONS...]" (len bytes): *id_len is
 * the length of the first word (after leading blanks), *rest the start of
 * the options after the blanks that follow it, *rest_len their length
 * (trailing blanks dropped). */
void boot_once_split(const char *cmd, uint32_t len, uint32_t *id_start, uint32_t *id_len,
                     uint32_t *rest, uint32_t *rest_len);

#endif
