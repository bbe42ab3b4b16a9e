#!/bin/sh
# Makes a directory of an ext2/3 image (block maps, no extents) claim far
# more than it holds: every block pointer of its inode names one of its
# real blocks, through three indirect tables in free blocks of the image.
# The pointers go round the real blocks in turn, the even ones first, so
# that no two neighbouring pointers name neighbouring blocks: a walk meets
# every one of them, each in a run of its own, before it meets one again.
#
#   ext-dir-loop.sh IMAGE DIR SIZE [ALLOCATED]
#
# DIR is a directory of at most 1024 blocks. SIZE is the size it claims in bytes
# (above 4 GiB the image gets the large_dir feature, which gives
# directories a 64-bit size). ALLOCATED, when given, is written to i_blocks
# (512-byte units); otherwise mkfs's count, one block, stays. Only the image
# file is written; debugfs and perl are needed.
set -eu
image=$1 dir=$2 size=$3 allocated=${4:-}
for tool in debugfs perl; do
    command -v "$tool" >/dev/null 2>&1 || { echo "ext-dir-loop: missing $tool" >&2; exit 1; }
done
q() { debugfs -R "$1" "$image" 2>/dev/null; }
bs=$(q stats | sed -n 's/^Block size: *//p')
size_now=$(q "stat $dir" | sed -n 's/.*Size: \([0-9]*\).*/\1/p' | head -n 1)
real=
i=0
while [ -n "$bs" ] && [ -n "$size_now" ] && [ $((i * bs)) -lt "$size_now" ]; do
    real="$real $(q "bmap $dir $i")"
    i=$((i + 1))
done
set -- $(q "ffb 3" | sed -n 's/^Free blocks found: //p')
[ -n "$bs" ] && [ -n "$real" ] && [ $# -eq 3 ] || { echo "ext-dir-loop: cannot read $image" >&2; exit 1; }
t1=$1 t2=$2 t3=$3
set -- $real
[ $# -le 1024 ] || { echo "ext-dir-loop: $dir has more than 1024 blocks" >&2; exit 1; }
# The order the pointers go round in: blocks 0, 2, 4, ..., then 1, 3, ...
cycle=$(perl -e '@b = @ARGV; print join(" ", @b[grep { !($_ % 2) } 0..$#b], @b[grep { $_ % 2 } 0..$#b])' $real)
# Slot j of a table: the cycle's entry FIRST + j, or the one block NAME.
table() { perl -e '($bs, $first, @c) = @ARGV; print pack("V*", map { $c[($first + $_) % @c] } 0 .. $bs / 4 - 1)' "$bs" "$@"; }
table 12 $cycle | dd of="$image" bs="$bs" seek="$t1" conv=notrunc status=none
table 0 "$t1" | dd of="$image" bs="$bs" seek="$t2" conv=notrunc status=none
table 0 "$t2" | dd of="$image" bs="$bs" seek="$t3" conv=notrunc status=none
set -- $cycle
{
    echo "setb $t1 3"
    [ "$size" -le 4294967295 ] || echo "feature large_dir"
    i=0
    while [ $i -lt 12 ]; do
        eval "echo \"sif $dir block[$i] \${$((i % $# + 1))}\""
        i=$((i + 1))
    done
    echo "sif $dir block[IND] $t1"
    echo "sif $dir block[DIND] $t2"
    echo "sif $dir block[TIND] $t3"
    echo "sif $dir size $size"
    [ -z "$allocated" ] || echo "sif $dir blocks $allocated"
} >"$image.loop-cmds"
debugfs -w -f "$image.loop-cmds" "$image" >/dev/null 2>&1 || { rm -f "$image.loop-cmds"; echo "ext-dir-loop: debugfs failed" >&2; exit 1; }
rm -f "$image.loop-cmds"
