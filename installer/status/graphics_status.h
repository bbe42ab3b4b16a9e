// quintaro-status on the EFI loader's graphical menu: what it needs (the
// background picture loader.conf names, the jpeg plug-in beside the loader;
// the font is built into the loader) and what the loader falls back to
// where one is missing.
#pragma once

#include <string>

struct fs_volume;
struct loader_look;

struct graphics_facts {
    std::string background;         // loader.conf's background, empty when none
    std::string background_problem; // why the loader cannot use it, empty when it can
    std::string plugin;             // directory/jpeg.mod
    std::string plugin_problem;     // why the loader cannot load it, empty when it can
};

// The background loader.conf names, looked for on v (the partition of
// loader.conf); in entries_scan.cpp, with the volume.
void gather_background(fs_volume *v, const loader_look &look, graphics_facts *g);
// The plug-in in the loader's directory.
void gather_plugin(const std::string &directory, graphics_facts *g);

// The report's line ("graphical menu: ...") and its JSON member's value.
std::string graphics_text(const graphics_facts &g);
std::string graphics_json(const graphics_facts &g);
