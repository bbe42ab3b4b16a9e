// The report as one JSON object, and the string escaper behind it.
#include "installer/status/json.h"

#include <cstdio>

extern "C" {
#include "images/readers/fs.h"
}

#include "installer/discovery/fs_kind.h"
#include "installer/efi/efi.h"
#include "installer/status/bli_report.h"
#include "installer/status/started_status.h"
#include "installer/status/status.h"
#include "installer/status/uefi_judge.h"

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_length(std::string_view s, size_t i)
{
    // Plain char may be signed; without the cast a byte such as 0xC3 could compare as negative and
    // miss every range below.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    size_t n;
    // Only the second byte's range depends on the lead byte. ED A0 80, for instance, would encode
    // the surrogate U+D800: ED lowers hi to 0x9F, so A0 is refused.
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    // C0 and C1 could only begin overlong forms, 80 to BF are continuation bytes and F5 upwards
    // lies above U+10FFFF, so all of these fall through to the final return 0.
    if (c >= 0xC2 && c <= 0xDF)
        n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    // The length test must stay first, since it keeps byte(i + 1) inside the text. With E2 82 at
    // the very end, two bytes remain where three are needed, and the result is 0. The subtraction
    // cannot wrap as long as the caller keeps i below the size.
    if (s.size() - i < n || byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return n;
}

} // namespace

std::string json_quote(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            size_t n = utf8_length(text, i);
            if (n) {
                out.append(text.substr(i, n));
                i += n;
            } else {
                out += "\\ufffd";
                ++i;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    return out + "\"";
}

namespace {

// A JSON object written member by member.
class object {
public:
    // The opening brace is written at once and no destructor writes the closing one, so each
    // object needs exactly one close() after its last member. The string must outlive the object.
    explicit object(std::string *out) : out_(out) { *out_ += "{"; }
    // value goes in unescaped and must already be complete JSON: a nested object or array, a
    // number or a literal. Plain text belongs in str().
    void raw(const char *key, const std::string &value)
    {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
        // about a literal + a temporary string.
        if (!first_)
            *out_ += ',';
        *out_ += json_quote(key);
        *out_ += ':';
        *out_ += value;
        first_ = false;
    }
    void str(const char *key, const std::string &value) { raw(key, json_quote(value)); }
    // Unsigned only: a negative value would wrap to a huge number, so a signed one has to go
    // through raw().
    void num(const char *key, uint64_t value) { raw(key, std::to_string(value)); }
    void boolean(const char *key, bool value) { raw(key, value ? "true" : "false"); }
    void null(const char *key) { raw(key, "null"); }
    void close() { *out_ += "}"; }

private:
    std::string *out_;
    bool first_ = true;
};

std::string loader_location(const status_facts &f)
{
    std::string s;
    object o(&s);
    // The keys depend on the case: a btrfs loader is described by its fixed device sectors, any
    // other by its file, and "size" is left out when there is no file.
    if (f.kind == FS_BTRFS) {
        o.str("area", "btrfs");
        o.num("first_sector", 1);
        o.num("sectors", 72);
        o.raw("adv_sectors", "[126,127]");
    } else if (f.has_loader_file) {
        o.str("file", f.loader_file);
        o.num("size", f.loader_file_size);
    } else {
        o.null("file");
    }
    o.close();
    return s;
}

std::string boot_sector(const status_facts &f)
{
    const boot_sector_facts &b = f.boot;
    std::string s;
    object o(&s);
    o.boolean("kit", b.is_kit);
    o.str("oem_name", b.oem_name);
    o.boolean("oem_name_kit", b.oem_kit);
    o.boolean("code_kit", b.code_kit);
    o.boolean("signature", b.signature);
    o.num("loader_pointer", b.loader_pointer);
    // map is emptied when the sector map could not be read, so map[0] may be used only under
    // map_ok. null then says "unknown", as distinct from false.
    if (f.map_ok)
        o.boolean("pointer_is_loader", b.loader_pointer == f.map[0]);
    else
        o.null("pointer_is_loader");
    o.num("heads", b.heads);
    o.num("sectors_per_track", b.sectors_per_track);
    o.num("partition_start", b.partition_start);
    o.num("device_partition_start", b.device_start);
    char raid[8];
    snprintf(raid, sizeof raid, "%02X %02X", b.raid_bytes[0], b.raid_bytes[1]);
    o.str("raid_bytes", raid);
    // boot_code_is_kit accepts CD 16 as well as CD 18 at this place; only CD 18 is reported as
    // raid.
    o.boolean("raid", b.raid_bytes[0] == 0xCD && b.raid_bytes[1] == 0x18);
    o.close();
    return s;
}

std::string device_loader(const status_facts &f)
{
    const device_loader_facts &l = f.loader;
    std::string s;
    object o(&s);
    o.str("state", loader_state_name(l.state));
    o.boolean("signature", l.area_signature);
    o.boolean("checksum", l.checksum);
    // This key is present only in this state; it is not written as null otherwise.
    if (l.state == LOADER_BEYOND_END)
        o.num("failed_sector", l.failed_sector);
    if (!f.map_ok) {
        o.null("sectors_match");
    } else {
        // compare_with_map stops at the shorter list, so finding no difference is not enough. If
        // reading broke off after the first sector and that one agrees, first_difference stays
        // negative, yet the loader was not compared in full; extents_complete makes the answer
        // false.
        o.boolean("sectors_match", f.first_difference < 0 && l.extents_complete);
    }
    if (f.first_difference >= 0) {
        // The index is valid in both lists because compare_with_map looks only at positions that
        // both have.
        size_t i = static_cast<size_t>(f.first_difference);
        std::string d;
        object x(&d);
        x.num("sector", i);
        x.num("patched", l.sectors[i]);
        x.num("now", f.map[i]);
        x.close();
        o.raw("first_difference", d);
    } else {
        o.null("first_difference");
    }
    o.str("this_directory", f.expected_directory);
    // read_device_loader fills these two only once all extents are read. null therefore means "not
    // read", while an empty string is a value found in the loader.
    if (l.extents_complete) {
        o.str("directory", l.directory);
        o.str("subvolume", l.subvolume);
    } else {
        o.null("directory");
        o.null("subvolume");
    }
    o.close();
    return s;
}

std::string adv(const adv_facts &a)
{
    std::string s;
    object o(&s);
    o.boolean("read", a.read);
    o.boolean("copy1_valid", a.copy_valid[0]);
    o.boolean("copy2_valid", a.copy_valid[1]);
    // The flag decides, not the text, so a record that exists but is empty gives "" and not null.
    if (a.has_once)
        o.str("boot_once", a.once);
    else
        o.null("boot_once");
    if (a.has_menu_save)
        o.str("menu_save", a.menu_save);
    else
        o.null("menu_save");
    o.raw("boot_counts", boot_counts_json(a));
    o.raw("loader_variables", loader_variables_json(efivars_dir));
    o.close();
    return s;
}

std::string string_list(const std::vector<std::string> &list)
{
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) // not "," + a temporary: a false -Wrestrict of g++ 12 at -O3
            s += ',';
        s += json_quote(list[i]);
    }
    return s + "]";
}

std::string entry(const entries_facts &e, size_t i)
{
    const entry_facts &x = e.shown[i];
    std::string s;
    object o(&s);
    o.str("id", x.id);
    o.str("title", x.title);
    // default_pos and once_pos are positions in shown, the same numbering as i; a negative one
    // matches no entry.
    o.boolean("default", static_cast<int>(i) == e.default_pos);
    o.boolean("boot_once", static_cast<int>(i) == e.once_pos);
    std::string problems = "[";
    for (size_t p = 0; p < x.problems.size(); ++p) {
        std::string q;
        object y(&q);
        y.str("file", x.problems[p].what);
        y.str("path", x.problems[p].path);
        y.str("error", fs_error_text(x.problems[p].code));
        y.close();
        problems += (p ? "," : "") + q;
    }
    o.raw("problems", problems + "]");
    o.raw("paths_below_boot", string_list(x.below_boot));
    o.close();
    return s;
}

std::string entries(const entries_facts &e)
{
    std::string s;
    object o(&s);
    o.boolean("readable", e.readable);
    // Without a readable file system the object ends after the reason, so a consumer must check
    // "readable" before looking for the other keys.
    if (!e.readable) {
        o.str("reason", fs_error_text(e.mount_code));
        o.close();
        return s;
    }
    o.str("reader", e.reader_kind);
    if (e.directory.empty())
        o.null("directory");
    else
        o.str("directory", e.directory);
    o.boolean("loader_conf", e.conf_read);
    // The saved rule takes precedence: a default_pattern set beside it is not reported.
    if (e.default_saved)
        o.str("default_rule", "@saved");
    else if (!e.default_pattern.empty())
        o.str("default_rule", e.default_pattern);
    else
        o.null("default_rule");
    o.raw("timeout", std::to_string(e.timeout));
    std::string list = "[";
    for (size_t i = 0; i < e.shown.size(); ++i) {
        if (i) // not "," + a temporary: a false -Wrestrict of g++ 12 at -O3
            list += ',';
        list += entry(e, i);
    }
    o.raw("list", list + "]");
    // The sign must be tested before the cast, which would turn -1 into an enormous index.
    if (e.default_pos >= 0)
        o.str("default", e.shown[static_cast<size_t>(e.default_pos)].id);
    else
        o.null("default");
    if (e.once_pos >= 0)
        o.str("boot_once", e.shown[static_cast<size_t>(e.once_pos)].id);
    else
        o.null("boot_once");
    // The entry the boot-once command names, also when there is none of
    // that id.
    if (e.once_id.empty())
        o.null("boot_once_named");
    else
        o.str("boot_once_named", e.once_id);
    o.raw("not_shown", string_list(e.hidden));
    o.raw("notes", string_list(e.notes));
    o.raw("warnings", string_list(e.warnings));
    o.close();
    return s;
}

} // namespace

std::string entries_json(const entries_facts &e) { return entries(e); }

std::string bios_verdict_json(const status_facts &f)
{
    std::string s;
    object o(&s);
    o.boolean("boots", f.boots);
    // boots and reason are taken as they stand, so the BIOS judgement has to be made before this
    // is called.
    o.str("verdict", f.boots ? "boots" : "will not boot: " + f.reason);
    o.close();
    return s;
}

// Appends to out without clearing it. The top-level "boots" and "verdict" come from machine_boots
// and verdict_line, whereas bios_verdict_json reports f.boots alone, so the two answers can
// differ.
void print_json(const status_facts &f, std::string *out)
{
    object o(out);
    o.str("directory", f.directory);
    if (f.found_from.empty())
        o.null("found_from");
    else
        o.str("found_from", f.found_from);
    o.str("file_system", fs_kind_name(f.kind));
    o.str("device", f.device);
    o.raw("loader", loader_location(f));
    o.raw("boot_sector", boot_sector(f));
    o.raw("loader_on_device", device_loader(f));
    o.raw("adv", adv(f.adv));
    o.raw("entries", entries(f.entries));
    o.raw("efi_loader", efi_json(f.efi));
    o.raw("firmware_starts", started_json(f.directory));
    o.raw("graphical_menu", graphics_json(f.entries.graphics));
    o.raw("secure_boot", secure_boot_json(f.secure_boot));
    o.boolean("interrupted_install", f.interrupted_install);
    o.boolean("boots", machine_boots(f));
    o.str("verdict", verdict_line(f));
    o.raw("bios_verdict", bios_verdict_json(f));
    o.raw("uefi", uefi_json(f));
    o.close();
    *out += "\n";
}
