#!/bin/sh
# Compiles boot-time reader sources as the loader does (32-bit, freestanding,
# no floating-point or vector registers) and fails when an object calls
# anything but the fs_* helpers and the memory functions gcc may emit, which
# the loader provides; in particular no 64-bit division helper.
# Usage: freestanding.sh SOURCE_DIR FILE...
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
    gcc -m32 -ffreestanding -fno-pic -Os -mgeneral-regs-only -fno-stack-protector -nostdlib \
        -std=c11 -Wall -Wextra -Werror -I "$root" -c "$root/$file" -o "$obj"
    calls=$(nm -u "$obj" | awk '{print $2}' |
        grep -v -E '^(fs_[a-z0-9_]+|memcpy|memset|memmove|memcmp)$' || true)
    if [ -n "$calls" ]; then
        echo "$file calls what the loader does not provide:" $calls
        status=1
    fi
    size "$obj"
done
exit $status
