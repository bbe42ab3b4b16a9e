// The version order of the boot entries (entry_version_cmp) over any three
// strings, NUL-separated in the input: it must be a total order, reflexive,
// antisymmetric and transitive, or the menu's order would depend on the
// order the entries were found in.
#include <cstdint>
#include <string>

extern "C" {
#include "images/entries/entries.h"
}

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s[3];
    size_t k = 0;
    for (size_t i = 0; i < size && k < 3; ++i) {
        if (data[i])
            s[k] += static_cast<char>(data[i]);
        else
            ++k;
    }
    const char *v[3] = {s[0].c_str(), s[1].c_str(), s[2].c_str()};
    int c[3][3];
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            c[a][b] = sign(entry_version_cmp(v[a], v[b]));
    for (int a = 0; a < 3; ++a) {
        if (c[a][a] != 0)
            __builtin_trap(); // reflexive
        for (int b = 0; b < 3; ++b) {
            if (c[a][b] != -c[b][a])
                __builtin_trap(); // antisymmetric
            for (int d = 0; d < 3; ++d)
                if (c[a][b] <= 0 && c[b][d] <= 0 && c[a][d] > 0)
                    __builtin_trap(); // transitive
        }
    }
    return 0;
}
