/*
 * Checks whether the loader's jpeg plug-in is usable and words the graphical-menu facts twice, as
 * a line of text and as a JSON object. gather_plugin fills in the plug-in's fields of
 * graphics_facts, while the background's fields must come from gather_background before either
 * renderer runs. An empty problem string means no problem was found, and both renderers rely on
 * that.
 */
#include "installer/status/graphics_status.h"

#include <cerrno>
#include <cstring>
#include <vector>

extern "C" {
#include "images/entries/entries.h"
#include "images/readers/fs.h"
}
#include "installer/efi/efi.h"
#include "installer/status/json.h"
#include "installer/status/status.h"

void gather_plugin(const std::string &directory, graphics_facts *g)
{
    g->plugin = directory + "/" + efi_plugin_name;
    std::vector<unsigned char> b;
    // errno is tested straight after the failed read, so no other call may come between. The 64
    // bytes of an ELF64 header are required before any byte is indexed; then 64-bit,
    // little-endian, relocatable and x86-64 are checked. The magic is split in two literals
    // because "\x7fE" would be read as one hex escape.
    if (read_whole_file(g->plugin.c_str(), efi_plugin_max_size, &b) != 0)
        g->plugin_problem = errno == ENOENT  ? "missing"
                            : errno == EFBIG ? "too large for a plug-in"
                                             : strerror(errno);
    else if (b.size() < 64 ||
             memcmp(b.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
             b[4] != 2 || b[5] != 1 || b[16] != 1 || b[18] != 62)
        g->plugin_problem = "not an x86-64 plug-in module";
}

// Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about
// a literal + a temporary string.
std::string graphics_text(const graphics_facts &g)
{
    std::string s = "graphical menu: ";
    // The background is judged first: without a usable picture the plug-in has nothing to decode,
    // so its problem goes unmentioned here, though graphics_json still gives it.
    if (g.background.empty()) {
        s += "no background in loader.conf (the menu on its background colour)";
    } else if (!g.background_problem.empty()) {
        s += "background ";
        s += shown(g.background);
        s += " is ";
        s += g.background_problem;
        s += ": the loader shows the menu on its background colour";
    } else if (!g.plugin_problem.empty()) {
        s += shown(g.plugin);
        s += " is ";
        s += g.plugin_problem;
        s += ": the loader cannot decode ";
        s += shown(g.background);
        s += " and shows the menu on its background colour";
    } else {
        s += "background ";
        s += shown(g.background);
        s += " through ";
        s += shown(g.plugin);
    }
    s += "; font built into the loader (the text menu where the firmware has no graphics "
         "output)\n";
    return s;
}

std::string graphics_json(const graphics_facts &g)
{
    auto member = [](std::string &s, const char *key, const std::string &t, bool null_when_empty) {
        s += json_quote(key);
        s += ':';
        s += null_when_empty && t.empty() ? "null" : json_quote(t);
    };
    std::string s = "{";
    member(s, "background", g.background, true);
    s += ',';
    member(s, "background_problem", g.background_problem, true);
    s += ',';
    member(s, "plugin", g.plugin, false);
    s += ',';
    member(s, "plugin_problem", g.plugin_problem, true);
    s += '}';
    return s;
}
