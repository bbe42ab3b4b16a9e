// boot_vm IMAGE [options]: boots IMAGE in the virtual PC, prints what was
// written to the serial port, and exits 0 when the run reached its end (the
// closing text, or the booted system powered off), 1 otherwise.
//   --floppy          boot IMAGE as floppy A:
//   --memory MIB      memory of the machine (16)
//   --timeout S       give up after S seconds (60)
//   --until TEXT      end once TEXT appears ("Press a key"); "" to run until
//                     the machine powers off
//   --step WAIT SEND  once WAIT has appeared, type SEND (\r \n \e \\ and
//                     \xHH escapes); repeatable, in order
//   --disk2 IMAGE     a second hard disk
//   --uefi            boot with OVMF in place of SeaBIOS
//   --secure-boot VARS  boot with OVMF's Secure Boot build and a copy of the
//                     variable store VARS (implies --uefi)
//   --keep-vars FILE  UEFI: the variable store lives on in FILE (made from
//                     the template the first time)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/boot/vm.h"

namespace {

std::string unescape(const char *s)
{
    std::string out;
    for (; *s; ++s) {
        if (*s != '\\' || !s[1]) {
            out += *s;
            continue;
        }
        ++s;
        switch (*s) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 'e': out += '\x1b'; break;
        case 'x':
            if (s[1] && s[2]) {
                char hex[3] = {s[1], s[2], 0};
                out += static_cast<char>(strtoul(hex, nullptr, 16));
                s += 2;
            }
            break;
        default: out += *s; break;
        }
    }
    return out;
}

int usage()
{
    fprintf(stderr, "usage: boot_vm IMAGE [--floppy] [--memory MIB] [--timeout S] [--until TEXT]"
                    " [--step WAIT SEND]... [--disk2 IMAGE] [--uefi] [--secure-boot VARS]"
                    " [--keep-vars FILE]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    boot_options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        bool has1 = i + 1 < argc, has2 = i + 2 < argc;
        if (a == "--floppy")
            o.floppy = true;
        else if (a == "--memory" && has1)
            o.memory_mib = atoi(argv[++i]);
        else if (a == "--timeout" && has1)
            o.timeout_seconds = atoi(argv[++i]);
        else if (a == "--until" && has1)
            o.closing = argv[++i];
        else if (a == "--uefi")
            o.uefi = true;
        else if (a == "--secure-boot" && has1) {
            o.uefi = true;
            o.secure_vars = argv[++i];
        } else if (a == "--keep-vars" && has1) {
            o.kept_vars = argv[++i];
        } else if (a == "--disk2" && has1)
            o.extra_disk = argv[++i];
        else if (a == "--step" && has2) {
            o.steps.push_back({argv[i + 1], unescape(argv[i + 2])});
            i += 2;
        } else
            return usage();
    }
    boot_run run = boot_image(argv[1], o);
    fwrite(run.serial.data(), 1, run.serial.size(), stdout);
    if (!run.finished) {
        fprintf(stderr, "boot_vm: %s: %s\n", argv[1], run.error.c_str());
        return 1;
    }
    return 0;
}
