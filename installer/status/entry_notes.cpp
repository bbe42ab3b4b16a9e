// What quintaro-status warns the administrator of in loader.conf and the
// entry files: settings the loader does not take, a default that names no
// entry, a menu-save label that names none or has no effect, byte-order
// marks, values too long for the loader (naming the key). Only reads the
// texts and the facts the scan gathered; the loader's own rules decide.
#include "installer/status/entry_notes.h"

#include <strings.h>

#include <cstring>
#include <map>

namespace {

// One setting line as the loader splits it: blanks and tabs around the
// line dropped, the key up to the first blank, the value the rest.
struct setting {
    std::string key, value;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<setting> settings(const std::string &text)
{
    std::vector<setting> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        size_t a = 0, b = l.size();
        while (a < b && is_blank(l[a]))
            ++a;
        while (b > a && is_blank(l[b - 1]))
            --b;
        size_t k = a;
        while (k < b && !is_blank(l[k]))
            ++k;
        size_t v = k;
        while (v < b && is_blank(l[v]))
            ++v;
        if (v == b || l[a] == '#')
            continue;
        out.push_back({l.substr(a, k - a), l.substr(v, b - v)});
    }
    return out;
}

std::string timeout_used(int timeout)
{
    if (timeout < 0)
        return "waits for a key";
    return "uses " + std::to_string(timeout) + " s";
}

} // namespace

std::string byte_order_mark_warning(const std::string &path)
{
    return path +
           " starts with a byte-order mark (EF BB BF), which the loader skips; save it without one";
}

void note_conf_settings(const std::string &text, const loader_conf &conf,
                        std::vector<std::string> *out)
{
    note_conf_keys(text, out);
    for (const setting &s : settings(text)) {
        if (s.key == "timeout") {
            // After a menu-force line, a value the loader takes changes the timeout.
            std::string two = "timeout menu-force\ntimeout " + s.value + "\n";
            loader_conf probe;
            loader_conf_parse(&probe, two.data(), static_cast<uint32_t>(two.size()));
            bool taken = probe.timeout != -1 || s.value == "menu-force";
            if (!taken)
                out->push_back("loader.conf: timeout " + s.value +
                               " is not taken (0 to 3600 seconds or menu-force); the loader " +
                               timeout_used(conf.timeout));
        } else if (s.key == "default") {
            bool taken =
                s.value == "@saved" || (s.value[0] != '@' && s.value.size() < ENTRY_ID_SIZE);
            if (!taken)
                out->push_back("loader.conf: default " + s.value + " is not taken (" +
                               (s.value[0] == '@'
                                    ? std::string("of the @ values only @saved is known")
                                    : "longer than an entry id can be") +
                               ")");
        }
    }
}

// The BIOS loader makes its automatic entries (auto-windows,
// auto-chainload-hdN-P) at boot from the disks the BIOS shows, which the
// status cannot see.
static bool automatic(const std::string &id, const loader_conf &conf)
{
    return id.rfind("auto-", 0) == 0 && !conf.no_auto_entries;
}

void note_default(const std::vector<entry_facts> &shown, const loader_conf &conf,
                  const adv_facts &adv, int default_pos, std::vector<std::string> *out)
{
    if (shown.empty() || default_pos < 0)
        return;
    const std::string &first = shown[static_cast<size_t>(default_pos)].id;
    auto named = [&](const std::string &id) {
        for (const entry_facts &e : shown)
            if (e.id == id)
                return true;
        return false;
    };
    if (loader_conf_uses_saved(&conf)) {
        if (adv.has_menu_save && !named(adv.menu_save))
            out->push_back("menu-save label " + adv.menu_save + " names no entry" +
                           (automatic(adv.menu_save, conf)
                                ? " here: the loader may make it at boot from another disk's "
                                  "boot sector, else the first entry ("
                                : "; the first entry (") +
                           first + ") is the default");
        return;
    }
    if (adv.has_menu_save)
        out->push_back(std::string("menu-save label ") + adv.menu_save +
                       " has no effect: loader.conf says default " + conf.default_pattern);
    bool matches = false;
    for (const entry_facts &e : shown)
        matches = matches || entry_glob_match(conf.default_pattern, e.id.c_str());
    if (!matches)
        out->push_back(std::string("loader.conf: default ") + conf.default_pattern +
                       " matches no entry; the first entry (" + first + ") is the default");
}

uint32_t choose_entries(const boot_entry *list, const int *order, int count,
                        const loader_conf &conf, const adv_facts &adv, entries_facts *out)
{
    const char *saved = adv.has_menu_save ? adv.menu_save.data() : "";
    uint32_t saved_len = adv.has_menu_save ? static_cast<uint32_t>(adv.menu_save.size()) : 0;
    out->default_pos = entries_default(list, order, count, &conf, saved, saved_len);
    note_default(out->shown, conf, adv, out->default_pos, &out->warnings);
    if (!adv.has_once)
        return 0;
    uint32_t id_at = 0, id_len = 0, rest = 0, rest_len = 0;
    boot_once_split(adv.once.data(), static_cast<uint32_t>(adv.once.size()), &id_at, &id_len, &rest,
                    &rest_len);
    out->once_id.assign(adv.once.data() + id_at, id_len);
    out->once_pos = entries_find(list, order, count, adv.once.data() + id_at, id_len);
    return rest_len;
}

std::string long_value(const std::string &text)
{
    static const struct {
        const char *key;
        size_t size;
    } fields[] = {
        {"title", ENTRY_TITLE_SIZE},        {"version", ENTRY_FIELD_SIZE},
        {"machine-id", ENTRY_FIELD_SIZE},   {"sort-key", ENTRY_FIELD_SIZE},
        {"architecture", ENTRY_FIELD_SIZE}, {"linux", ENTRY_PATH_SIZE},
        {"initrd", ENTRY_PATH_SIZE},        {"chainload", ENTRY_CHAINLOAD_SIZE},
    };
    size_t options = 0;
    for (const setting &s : settings(text)) {
        if (s.key == "options") {
            options += (options ? 1 : 0) + s.value.size();
            if (options >= ENTRY_OPTIONS_SIZE)
                return "options, " + std::to_string(options) + " bytes joined, at most " +
                       std::to_string(ENTRY_OPTIONS_SIZE - 1);
            continue;
        }
        for (const auto &f : fields)
            if (s.key == f.key && s.value.size() >= f.size)
                return s.key + ", " + std::to_string(s.value.size()) + " bytes, at most " +
                       std::to_string(f.size - 1);
    }
    return "";
}

// How loader.conf's keys are written: the loader takes only its keys in
// lower case, each followed by a blank or a tab, and of a key given twice
// the last line it accepts; entry file names that end in .conf in another
// case it skips.
namespace {
namespace conf_keys {

bool conf_keys_blank(char c) { return c == ' ' || c == '\t'; }

// The keys the loader takes from loader.conf.
const char *const keys[] = {"default", "timeout"};

// Each line's first word (up to a blank), the line trimmed; comments and
// blank lines left out.
std::vector<std::pair<std::string, std::string>> lines_and_words(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string l = text.substr(pos, end - pos);
        pos = end + 1;
        while (!l.empty() && (l.back() == '\r' || conf_keys_blank(l.back())))
            l.pop_back();
        size_t a = 0;
        while (a < l.size() && conf_keys_blank(l[a]))
            ++a;
        if (a == l.size() || l[a] == '#')
            continue;
        size_t k = a;
        while (k < l.size() && !conf_keys_blank(l[k]))
            ++k;
        out.emplace_back(l.substr(a), l.substr(a, k - a));
    }
    return out;
}

// The loader's key that word is meant as, written otherwise: in another
// case, or with '=' and the value after it. "" when none.
std::string meant_key(const std::string &word, bool *with_equals)
{
    std::string key = word.substr(0, word.find('='));
    *with_equals = key.size() < word.size();
    for (const char *k : keys)
        if (strcasecmp(key.c_str(), k) == 0 && (*with_equals || word != k))
            return k;
    return "";
}

} // namespace conf_keys
} // namespace

void note_conf_keys(const std::string &text, std::vector<std::string> *out)
{
    std::map<std::string, int> given;
    for (const auto &[line, word] : conf_keys::lines_and_words(text)) {
        bool with_equals = false;
        std::string key = conf_keys::meant_key(word, &with_equals);
        if (!key.empty()) {
            out->push_back("loader.conf: " + line + " is not taken (" +
                           (with_equals ? "a blank, not '=', follows the key"
                                        : "keys are in lower case: " + key) +
                           "); the loader ignores the line");
            continue;
        }
        for (const char *k : conf_keys::keys)
            if (word == k)
                ++given[k];
    }
    for (const auto &[key, count] : given)
        if (count > 1)
            out->push_back("loader.conf: " + key + " is given " + std::to_string(count) +
                           " times; the loader takes the last line it accepts");
}

std::string skipped_entry_name(const char *name, uint32_t len, bool is_dir)
{
    static const char suffix[] = ".conf";
    const uint32_t n = sizeof suffix - 1;
    if (is_dir || len <= n || name[0] == '.')
        return "";
    std::string tail(name + len - n, n);
    if (tail == suffix || strcasecmp(tail.c_str(), suffix) != 0)
        return "";
    return "the loader reads only names ending in .conf, in lower case";
}
