// The entry rules over any text: an entry file, loader.conf, a file name
// a boot-once command, globs and versions, and the menu's order and default over what
// parsed, and the unified kernel image rules. The input is split at its
// first two NUL bytes into the entry text, the loader.conf text and the
// saved default.
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include "images/entries/entries.h"
#include "images/entries/uki.h"
}

namespace {

// The next piece of the input up to a NUL (or its end).
std::string piece(const uint8_t *&p, const uint8_t *end)
{
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(p, 0, size_t(end - p)));
    const uint8_t *stop = nul ? nul : end;
    std::string s(reinterpret_cast<const char *>(p), size_t(stop - p));
    p = nul ? nul + 1 : end;
    return s;
}

// The whole input as a unified kernel image's head (in a block of its own
// size, a file of that size and a larger one), and the pieces as its
// sections' text: every section found must lie within the file.
void unified_image(const uint8_t *data, size_t size, const std::string &uname,
                   const std::string &osrel, const std::string &cmdline)
{
    uint32_t head = uint32_t(size < UKI_HEAD_SIZE ? size : size_t(UKI_HEAD_SIZE));
    std::unique_ptr<uint8_t[]> copy(new uint8_t[head ? head : 1]);
    std::memcpy(copy.get(), data, head);
    for (uint64_t file : {uint64_t(size), uint64_t(size) + 0x100000}) {
        uki_layout l;
        if (uki_layout_parse(copy.get(), head, file, &l) == UKI_OK)
            for (const uki_section &s : l.section)
                if (s.offset > file || s.size > file - s.offset)
                    __builtin_trap();
    }
    static boot_entry e;
    if (uki_entry(&e, "x.efi", 5, osrel.data(), uint32_t(osrel.size()), uname.data(),
                  uint32_t(uname.size()), cmdline.data(), uint32_t(cmdline.size())) &&
        (std::strlen(e.title) >= ENTRY_TITLE_SIZE || std::strlen(e.options) >= ENTRY_OPTIONS_SIZE))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *p = data, *end = data + size;
    const std::string entry = piece(p, end), conf_text = piece(p, end), saved = piece(p, end);

    static boot_entry list[3];
    int order[3] = {0, 1, 2}, count = 0, why = 0;
    // The same text under three ids, so that the sort compares versions.
    const char *ids[3] = {"debian-6.1.0-10", "debian-6.1.0-9", "arch"};
    for (int i = 0; i < 3; ++i)
        if (entry_parse(&list[count], ids[i], uint32_t(std::strlen(ids[i])), entry.data(),
                        uint32_t(entry.size()), &why))
            order[count] = count, ++count;
    boot_entry efi;
    entry_parse_for(&efi, ENTRY_FOR_EFI, ids[0], uint32_t(std::strlen(ids[0])), entry.data(),
                    uint32_t(entry.size()), &why);
    int part = 0;
    entry_chainload_target(entry.c_str(), &part);
    entries_sort(list, order, count);
    loader_conf conf;
    loader_conf_parse(&conf, conf_text.data(), uint32_t(conf_text.size()));
    entries_default(list, order, count, &conf, saved.data(), uint32_t(saved.size()));
    entries_find(list, order, count, saved.data(), uint32_t(saved.size()));
    uint32_t id_at = 0, id_len = 0, rest = 0, rest_len = 0;
    boot_once_split(saved.data(), uint32_t(saved.size()), &id_at, &id_len, &rest, &rest_len);
    if (id_at + id_len > saved.size() || rest + rest_len > saved.size())
        __builtin_trap();
    entry_glob_match(conf_text.c_str(), saved.c_str());
    entry_version_cmp(conf_text.c_str(), saved.c_str());
    entry_file_id(entry.data(), uint32_t(entry.size()), false);
    entry_file_id(entry.data(), uint32_t(entry.size()), true);
    unified_image(data, size, entry, conf_text, saved);
    return 0;
}
