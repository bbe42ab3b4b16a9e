#!/bin/bash
# Runs one fuzz target for a bounded time over seeds made when it starts:
#   run-fuzz.sh NAME FUZZER FUZZ_PACK SECONDS [CORPUS]
# NAME is ext, fat, btrfs, ntfs (one reader's images), menu, menu_efi or
# status (the images of every reader) or entries (entry files and loader.conf). CORPUS,
# when given, is kept: inputs found are added to it, and a longer run
# starts from there. A crash, a sanitizer report or an input that takes
# more than 5 seconds ends the run with a failure.
set -euo pipefail
name=${1:?usage: run-fuzz.sh NAME FUZZER FUZZ_PACK SECONDS [CORPUS]}
fuzzer=$(realpath "${2:?}") pack=$(realpath "${3:?}") seconds=${4:?} corpus=${5:-}
here=$(cd "$(dirname "$0")" && pwd)
for tool in "$fuzzer" "$pack"; do
    [ -x "$tool" ] || { echo "run-fuzz: missing $tool (the fuzz targets need clang)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/kit-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
seeds=$work/seeds
mkdir -p "$seeds"
case $name in
ext | fat | btrfs | ntfs) "$here/make-seeds.sh" "$name" "$seeds" "$pack" ;;
menu | menu_efi | status) "$here/make-seeds.sh" all "$seeds" "$pack" ;;
entries)
    printf 'title Debian\nversion 6.1.0-10\nlinux /vmlinuz\ninitrd /a\ninitrd /b\noptions quiet\n\0default debian-*\ntimeout 3\n\0debian-6.1.0-10 single\n' >"$seeds/bios"
    printf '\357\273\277title EFI\r\nefi /EFI/x.efi\r\nsort-key a\r\nmachine-id 0123\r\n\0default @saved\ntimeout menu-force\n\0arch\n' >"$seeds/efi"
    printf '# hand over\ntitle Other\nchainload hd1 2\narchitecture x64\ndevicetree /dtb\n\0default [a-d]?b*\n\0 x  y \n' >"$seeds/chainload"
    ;;
efi_disk)
    # Handles, then reads and writes (see efi_disk_fuzz.cpp).
    printf '\001\000\000\000\010\000\000\002\000\001\000\000\214\000\000\000\000\000\000\000\000\005\001\000\000\000' >"$seeds/one"
    printf '\003\002\010\377\377\000\000\001\000\001\005\000\010\000\000\000\002\000\002\377\177\000\000\000\000\001\000\002\000\000\000\000\000\000\000\001\005\001\001\000' >"$seeds/three"
    ;;
adv)
    # Two copies as found (blank here), then edits: tag and kind, length, bytes.
    head -c 1024 /dev/zero >"$seeds/blank"
    { head -c 1024 /dev/zero; printf '\000\004keep\001\003abc\010\000\002\000'; } >"$seeds/edits"
    ;;
version)
    printf '6.1.0-10\0006.1.0-9\0006.1.0~rc1' >"$seeds/debian"
    printf '1.2a\0001.2.a\0001.2^x' >"$seeds/letters"
    printf '0010\00010\000-1' >"$seeds/zeros"
    ;;
console)
    # Entries, buffer size, options, then the serial line (see console_fuzz.cpp).
    printf '\003\200ro quiet\000\033[Be\033[D\033[3~X\177\033[H\033[F\033[1;5Cab\r' >"$seeds/edit"
    printf '\052\001root=/dev/sda1\000\033[6~\033[5~\033OB\033[200~\033\033e\033\r\n' >"$seeds/page"
    ;;
linux_plan)
    # QEMU's map with a reserved range at the top, Debian's kernel header
    # fields (see linux_plan_fuzz.cpp), a command line.
    le() { local v=$1 n=$2 i; for ((i = 0; i < n; ++i)); do printf "\\$(printf %03o $((v >> (8 * i) & 255)))"; done; }
    {
        le 3 1
        le 0 8; le 654336 8; le 1 4
        le 1048576 8; le 2146435072 8; le 1 4
        le 2130706432 8; le 16777216 8; le 2 4
        le 8251328 4; le 31457280 4
        head -c $((0x22c)) /dev/zero; le 2147483647 4; le 2097152 4; le 1 1
        head -c $((0x238 - 0x235)) /dev/zero; le 2048 4
        head -c $((0x258 - 0x23c)) /dev/zero; le 16777216 8; le 66682880 4; head -c 4 /dev/zero
        printf 'root=/dev/sda1 ro vga=0x317 quiet'
    } >"$seeds/debian"
    ;;
*) echo "run-fuzz: unknown target $name" >&2; exit 2 ;;
esac
if [ -z "$corpus" ]; then
    corpus=$work/corpus
fi
mkdir -p "$corpus"
max_len=$(($(stat -c %s "$seeds"/* | sort -n | tail -n 1) + 65536))
# A failing input is kept where the run started, as fuzz-NAME-crash-...
# (fuzz-pack -u turns an image input back into a raw image).
"$fuzzer" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len="$max_len" \
    -artifact_prefix="$PWD/fuzz-$name-" -print_final_stats=1 "$corpus" "$seeds"
