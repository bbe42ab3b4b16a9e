#!/bin/sh
# Compiles boot-time reader sources with the loader's flags (32-bit,
# freestanding, no floating-point or vector registers) and fails when an
# object calls anything but the fs_* helpers, the readers' mounts and the
# memory functions gcc may emit, which the loader provides; in particular no
# 64-bit division helper. Prints each object's size.
# Usage: loader_freestanding.sh SOURCE_DIR FILE...
set -eu
root=$1
shift
for tool in gcc nm size; do
    command -v "$tool" >/dev/null || { echo "required tool missing: $tool"; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for file in "$@"; do
    obj="$out/$(basename "$file" .c).o"
    gcc -m32 -march=i686 -std=c11 -ffreestanding -fno-pic -fno-pie -Os -mgeneral-regs-only \
        -fno-stack-protector -fcf-protection=none -fno-asynchronous-unwind-tables \
        -ffunction-sections -fdata-sections --param=min-pagesize=0 -fno-merge-constants \
        -Wall -Wextra -Werror -I "$root" -c "$root/$file" -o "$obj"
    calls=$(nm -u "$obj" | awk '{print $2}' |
        grep -v -E '^(fs_[a-z0-9_]+|(ext|fat|btrfs|ntfs)_mount|memcpy|memset|memmove|memcmp)$' || true)
    if [ -n "$calls" ]; then
        echo "$file calls what the loader does not provide:" $calls
        status=1
    fi
    size "$obj"
done
exit $status
