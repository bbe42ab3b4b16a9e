// The administrator's warnings about loader.conf and the entry files.
#pragma once

#include <string>
#include <vector>

#include "installer/status/status.h"

extern "C" {
#include "images/entries/entries.h"
}

// The warning for a file that starts with the UTF-8 byte-order mark.
std::string byte_order_mark_warning(const std::string &path);

// Settings of loader.conf (text) that the loader does not take, and what
// it does instead (conf: what it made of the whole file).
void note_conf_settings(const std::string &text, const loader_conf &conf,
                        std::vector<std::string> *out);

// A default rule that matches no entry, a menu-save label that names no
// entry or has no effect under "default ID". shown in menu order.
void note_default(const std::vector<entry_facts> &shown, const loader_conf &conf,
                  const adv_facts &adv, int default_pos, std::vector<std::string> *out);

// The loader's choices among count entries of list in order: the default
// entry, with the warnings about the default rule, and the entry the ADV's
// boot-once command names (once_id, once_pos). Returns the length of the
// options that command adds after the entry's id (0 without one).
uint32_t choose_entries(const boot_entry *list, const int *order, int count,
                        const loader_conf &conf, const adv_facts &adv, entries_facts *out);

// The key whose value is too long for the loader, its length and the
// limit ("options, 1100 bytes joined, at most 1023"), or "" when none.
std::string long_value(const std::string &text);

// loader.conf's keys written in another case or with '=' (which the loader
// ignores), and its keys given more than once.
void note_conf_keys(const std::string &text, std::vector<std::string> *out);

// Why the loader skips a directory entry that is meant as an entry file
// (ID.CONF and the like), or "" when it is none.
std::string skipped_entry_name(const char *name, uint32_t len, bool is_dir);
