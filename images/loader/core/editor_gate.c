/* The gate before the command-line editor: "editor no", and the editor
 * password, asked once a boot (see editor_gate.h). */
#include "images/loader/core/editor_gate.h"

#include "images/loader/core/console.h"
#include "images/loader/core/mem.h"
#include "images/loader/core/password.h"

enum {
    ROW_TEXT = CONSOLE_ROWS - 3,
    ROW_INPUT = CONSOLE_ROWS - 2,
    TYPED_MAX = 64,
    WRONG_PAUSE_MS = 2000,
};

static int unlocked;

static void say(int row, const char *text)
{
    console_goto(row, 0);
    console_clear_eol();
    console_puts(text);
    console_flush();
}

/* Shows why not on the text row until a key is pressed. */
static int refuse(const char *why)
{
    say(ROW_TEXT, why);
    say(ROW_INPUT, "Press a key.");
    console_getkey(-1);
    return 0;
}

/* Reads the password, a star shown for each character; its length, or -1
 * when Esc left. */
static int read_password(char *typed)
{
    int n = 0;
    for (;;) {
        int k = console_getkey(-1);
        if (k == KEY_ENTER)
            return n;
        if (k == KEY_ESC)
            return -1;
        if (k == KEY_BACKSPACE && n) {
            --n;
            console_goto(ROW_INPUT, 10 + n);
            console_clear_eol();
        } else if (k >= 0x20 && k < 0x7f && n < TYPED_MAX) {
            typed[n++] = (char)k;
            console_putc('*');
        }
        console_flush();
    }
}

int editor_gate(const struct loader_conf *c)
{
    static char typed[TYPED_MAX];
    if (c->editor_off)
        return refuse("The command line cannot be edited here (editor no in loader.conf).");
    uint32_t form_len = (uint32_t)strlen(c->editor_password);
    if (!form_len || unlocked)
        return 1;
    if (!password_form_valid(c->editor_password, form_len))
        return refuse("The editor password in loader.conf is not valid: editing is refused.");
    say(ROW_TEXT, "The editor needs its password; Enter checks it, Esc goes back.");
    say(ROW_INPUT, "Password: ");
    int n = read_password(typed);
    int ok = n >= 0 && password_matches(c->editor_password, form_len, typed, (uint32_t)n);
    memset(typed, 0, sizeof typed);
    if (n < 0)
        return 0;
    if (!ok) {
        say(ROW_TEXT, "Wrong password.");
        /* Keys typed during the pause are dropped. */
        for (uint32_t start = console_clock_ms(); console_clock_ms() - start < WRONG_PAUSE_MS;)
            console_getkey(100);
        return 0;
    }
    unlocked = 1;
    return 1;
}
