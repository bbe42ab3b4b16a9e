// Writes fixture files for the guest cases:
//   adv_block_tool [--loader] OUT [TAG:TEXT]...
// OUT receives a 1024-byte ADV holding the records in order; with --loader,
// a whole loader file: the stand-in image followed by that ADV.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/adv_store/adv_fixture.h"
#include "tests/support/scratch.h"

int main(int argc, char **argv)
{
    int arg = 1;
    bool loader = arg < argc && strcmp(argv[arg], "--loader") == 0;
    if (loader)
        ++arg;
    if (arg >= argc) {
        fprintf(stderr, "usage: %s [--loader] OUT [TAG:TEXT]...\n", argv[0]);
        return 2;
    }
    const char *out = argv[arg++];
    adv_records records;
    for (; arg < argc; ++arg) {
        char *end = nullptr;
        unsigned long tag = strtoul(argv[arg], &end, 10);
        if (end == argv[arg] || *end != ':' || tag == 0 || tag > 255 || strlen(end + 1) > 255) {
            fprintf(stderr, "%s: bad record %s\n", argv[0], argv[arg]);
            return 2;
        }
        records.emplace_back(static_cast<unsigned>(tag), std::string(end + 1));
    }
    bytes content = adv_bytes(records);
    if (loader)
        content = concat(image_bytes(), content);
    if (!write_file(out, content.data(), content.size())) {
        perror(out);
        return 1;
    }
    return 0;
}
