#!/bin/sh
# Makes a directory of an ext2/3 image (block maps, no extents) claim far
# more than it holds: every block pointer of its inode names its one real
# block, through three indirect tables in free blocks of the image.
#
#   ext-dir-loop.sh IMAGE DIR SIZE [ALLOCATED]
#
# DIR is a directory of one block. SIZE is the size it claims in bytes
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
real=$(q "bmap $dir 0")
set -- $(q "ffb 3" | sed -n 's/^Free blocks found: //p')
[ -n "$bs" ] && [ -n "$real" ] && [ $# -eq 3 ] || { echo "ext-dir-loop: cannot read $image" >&2; exit 1; }
t1=$1 t2=$2 t3=$3
# Table t1 names the real block, t2 names t1, t3 names t2, every slot.
table() { perl -e 'print pack("V", $ARGV[0]) x ($ARGV[1] / 4)' "$1" "$bs"; }
table "$real" | dd of="$image" bs="$bs" seek="$t1" conv=notrunc status=none
table "$t1" | dd of="$image" bs="$bs" seek="$t2" conv=notrunc status=none
table "$t2" | dd of="$image" bs="$bs" seek="$t3" conv=notrunc status=none
{
    echo "setb $t1 3"
    [ "$size" -le 4294967295 ] || echo "feature large_dir"
    i=1
    while [ $i -lt 12 ]; do echo "sif $dir block[$i] $real"; i=$((i + 1)); done
    echo "sif $dir block[IND] $t1"
    echo "sif $dir block[DIND] $t2"
    echo "sif $dir block[TIND] $t3"
    echo "sif $dir size $size"
    [ -z "$allocated" ] || echo "sif $dir blocks $allocated"
} >"$image.loop-cmds"
debugfs -w -f "$image.loop-cmds" "$image" >/dev/null 2>&1 || { rm -f "$image.loop-cmds"; echo "ext-dir-loop: debugfs failed" >&2; exit 1; }
rm -f "$image.loop-cmds"
