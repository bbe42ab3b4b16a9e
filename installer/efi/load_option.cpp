// EFI_LOAD_OPTION, the data of a firmware boot entry: attributes, the
// length of the device path list, the description (UCS-2, NUL-ended), the
// device path list and optional data. Of the device path only the
// hard-drive node (which partition) and the file-path nodes (which file)
// matter here.
#include "installer/efi/efi.h"

#include <cstring>

#include "installer/io/byte_order.h"

namespace {

constexpr uint8_t node_media = 4, media_hard_drive = 1, media_file_path = 4;
constexpr uint8_t node_end = 0x7F;
constexpr size_t node_header = 4, hard_drive_length = 42;

void append_utf8(std::string *out, uint32_t c)
{
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | c >> 6);
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | c >> 12);
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | c >> 18);
        *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// count UTF-16 code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_from_utf16(const unsigned char *p, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = get_le16(p + 2 * i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
            uint32_t low = get_le16(p + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(&out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(&out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
    return out;
}

// The number of UTF-16 code units before the first NUL in size bytes, or
// none when there is no NUL.
std::optional<size_t> utf16_length(const unsigned char *p, size_t size)
{
    for (size_t i = 0; 2 * i + 1 < size; ++i) {
        if (get_le16(p + 2 * i) == 0)
            return i;
    }
    return std::nullopt;
}

void read_hard_drive(const unsigned char *node, load_option *out)
{
    out->has_partition = true;
    out->partition_number = get_le32(node + 4);
    out->partition_start = get_le64(node + 8);
    out->partition_size = get_le64(node + 16);
    memcpy(out->signature, node + 24, sizeof out->signature);
    out->signature_type = node[41];
}

// A file-path node's name, appended to what earlier nodes named.
int read_file_path(const unsigned char *node, size_t length, load_option *out)
{
    size_t bytes = length - node_header;
    std::optional<size_t> units = utf16_length(node + node_header, bytes);
    if (bytes % 2 != 0 || !units)
        return LOAD_OPTION_FILE_NODE;
    std::string piece = utf8_from_utf16(node + node_header, *units);
    if (out->has_file && !out->file_path.empty() && !piece.empty() &&
        out->file_path.back() != '\\' && piece.front() != '\\')
        out->file_path += '\\';
    out->file_path += piece;
    out->has_file = true;
    return LOAD_OPTION_OK;
}

// Walks the first device path instance of the list.
int read_device_path(const unsigned char *p, size_t size, load_option *out)
{
    size_t at = 0;
    while (size - at >= node_header) {
        uint8_t type = p[at], subtype = p[at + 1];
        size_t length = get_le16(p + at + 2);
        if (length < node_header || length > size - at)
            return LOAD_OPTION_NODE;
        if (type == node_end)
            return LOAD_OPTION_OK; // end of the instance or of the whole path
        if (type == node_media && subtype == media_hard_drive) {
            if (length < hard_drive_length)
                return LOAD_OPTION_NODE;
            read_hard_drive(p + at, out);
        } else if (type == node_media && subtype == media_file_path) {
            int r = read_file_path(p + at, length, out);
            if (r != LOAD_OPTION_OK)
                return r;
        }
        at += length;
    }
    return at == size ? LOAD_OPTION_NO_END : LOAD_OPTION_NODE;
}

bool separator(char c) { return c == '\\' || c == '/'; }

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

} // namespace

int parse_load_option(const unsigned char *data, size_t size, load_option *out)
{
    *out = load_option{};
    if (size < 6)
        return LOAD_OPTION_SHORT;
    out->attributes = get_le32(data);
    size_t list_length = get_le16(data + 4);
    std::optional<size_t> units = utf16_length(data + 6, size - 6);
    if (!units)
        return LOAD_OPTION_DESCRIPTION;
    out->description = utf8_from_utf16(data + 6, *units);
    size_t list = 6 + 2 * (*units + 1);
    if (list_length > size - list)
        return LOAD_OPTION_PATH_LENGTH;
    return read_device_path(data + list, list_length, out);
}

const char *load_option_problem(int code)
{
    switch (code) {
    case LOAD_OPTION_OK: return "well formed";
    case LOAD_OPTION_SHORT: return "shorter than its fixed fields";
    case LOAD_OPTION_DESCRIPTION: return "its description has no end";
    case LOAD_OPTION_PATH_LENGTH: return "its device path runs past its end";
    case LOAD_OPTION_NODE: return "a device path node of a wrong length";
    case LOAD_OPTION_NO_END: return "its device path has no end node";
    case LOAD_OPTION_FILE_NODE: return "a file path node without its end";
    default: return "unknown";
    }
}

bool same_esp_path(const std::string &entry_path, const std::string &path)
{
    size_t a = 0, b = 0;
    while (a < entry_path.size() && separator(entry_path[a]))
        ++a;
    while (b < path.size() && separator(path[b]))
        ++b;
    for (; a < entry_path.size() && b < path.size(); ++a, ++b) {
        char x = entry_path[a], y = path[b];
        if (separator(x) && separator(y))
            continue;
        if (fold(x) != fold(y))
            return false;
    }
    return a == entry_path.size() && b == path.size();
}

std::string firmware_path(const std::string &path)
{
    std::string out = path;
    for (char &c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

bool load_option_points_at(const load_option &option, const partition_facts *partition,
                           const std::string &path)
{
    if (!option.has_file || !same_esp_path(option.file_path, path))
        return false;
    if (!option.has_partition || !partition)
        return true;
    return option.partition_number == partition->number &&
           option.partition_start == partition->start && option.partition_size == partition->size;
}
