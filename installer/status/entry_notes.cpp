// What quintaro-status warns the administrator of in loader.conf and the
// entry files: settings the loader does not take, a default that names no
// entry, a menu-save label that names none or has no effect, byte-order
// marks, values too long for the loader (naming the key). Only reads the
// texts and the facts the scan gathered; the loader's own rules decide.
#include "installer/status/entry_notes.h"

#include <cstring>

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
