// boot_vm IMAGE [--floppy]: boots IMAGE in the virtual PC, prints what the
// boot-time code wrote to the serial port, and exits 0 when it reached its
// closing line, 1 otherwise.
#include <cstdio>
#include <cstring>

#include "tests/boot/vm.h"

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && strcmp(argv[2], "--floppy") != 0)) {
        fprintf(stderr, "usage: boot_vm IMAGE [--floppy]\n");
        return 2;
    }
    boot_run run = boot_image(argv[1], argc == 3);
    fwrite(run.serial.data(), 1, run.serial.size(), stdout);
    if (!run.finished) {
        fprintf(stderr, "boot_vm: %s: %s\n", argv[1], run.error.c_str());
        return 1;
    }
    return 0;
}
