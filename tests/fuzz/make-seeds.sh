#!/bin/bash
# Seed images for the fuzz targets, made by the real mkfs tools and packed
# with fuzz-pack:  make-seeds.sh KIND OUTDIR FUZZ_PACK
# KIND is ext, fat, btrfs, ntfs, or all (every kind, for the entry scans).
# Every image holds the same small tree: entries below /loader and
# /boot/loader, loader.conf, a kernel and an initrd of a few blocks, a
# symbolic link among the entries (not on FAT), long and non-ASCII names.
# The ext seeds include two directories that claim 4 GiB and 16 TiB
# through block pointers that all name one block. NTFS needs ntfs-3g
# (FUSE); nothing else is mounted, and every mount is undone on exit.
set -euo pipefail
kind=${1:?usage: make-seeds.sh KIND OUTDIR FUZZ_PACK}
out=${2:?} pack=${3:?}
here=$(cd "$(dirname "$0")" && pwd)
loop_script=$here/../support/ext-dir-loop.sh
need() {
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "make-seeds: missing $tool (run scripts/install-packages)" >&2; exit 1; }
    done
}
work=$(mktemp -d /tmp/kit-fuzz-seeds.XXXXXX)
mnt=
cleanup() {
    if [ -n "$mnt" ] && mountpoint -q "$mnt"; then umount "$mnt" || fusermount -u "$mnt" || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out"

tree() { # tree DIR [nolinks]
    local d=$1
    mkdir -p "$d/loader/entries/sub.conf" "$d/boot/loader/entries" "$d/deep/er/still"
    printf 'title Debian 6.1.0-10\nversion 6.1.0-10\nlinux /vmlinuz\ninitrd /initrd.img\noptions root=/dev/sda1 quiet\n' \
        >"$d/loader/entries/debian-6.1.0-10.conf"
    printf 'title Arch\nsort-key arch\nlinux /vmlinuz\noptions rw\n' >"$d/loader/entries/arch.conf"
    printf 'title Other disk\nchainload hd1 2\n' >"$d/loader/entries/other.conf"
    printf 'title Boot\nlinux /vmlinuz\n' >"$d/boot/loader/entries/boot.conf"
    printf 'default debian-*\ntimeout 3\n' >"$d/loader/loader.conf"
    head -c 9000 /dev/urandom >"$d/vmlinuz"
    head -c 3000 /dev/urandom >"$d/initrd.img"
    printf 'x' >"$d/deep/er/still/a-file-with-a-rather-long-name-for-8.3.txt"
    printf 'y' >"$d/deep/gr"$'\xc3\xbc\xc3\x9f'"e.conf"
    if [ "${2:-}" != nolinks ]; then
        ln -s arch.conf "$d/loader/entries/b.conf"
        ln -s ../../vmlinuz "$d/loader/entries/kernel-link"
    fi
}

seed() { # seed NAME RAW
    "$pack" "$2" "$out/$1.kfz"
    rm -f "$2"
}

ext_seeds() {
    need mkfs.ext2 mkfs.ext4 debugfs perl
    tree "$work/tree"
    local i
    for opts in "mkfs.ext2 -b 1024" "mkfs.ext4 -b 1024 -O ^has_journal" "mkfs.ext4 -b 4096 -O inline_data,^has_journal"; do
        i=$((${i:-0} + 1))
        truncate -s 4M "$work/ext.img"
        $opts -q -F -d "$work/tree" "$work/ext.img" >/dev/null
        seed "ext$i" "$work/ext.img"
    done
    # The entries directory of one block (339 names) claims 4 GiB, then 16 TiB.
    mkdir -p "$work/loop/loader/entries"
    for n in $(seq -w 1 335); do : >"$work/loop/loader/entries/e$n.conf"; done
    printf 'title Loop\nlinux /vmlinuz\n' >"$work/loop/loader/entries/e001.conf"
    for size in 4294967296 17592186036224; do
        truncate -s 8M "$work/loop.img"
        mkfs.ext2 -q -F -b 4096 -d "$work/loop" "$work/loop.img" >/dev/null
        sh "$loop_script" "$work/loop.img" /loader/entries "$size" 4294967295
        seed "ext-dir-claims-$size" "$work/loop.img"
    done
}

fat_seeds() {
    need mkfs.vfat mcopy
    tree "$work/tree" nolinks
    local layout
    for layout in "12 4M" "16 20M" "32 40M"; do
        set -- $layout
        truncate -s "$2" "$work/fat.img"
        mkfs.vfat -F "$1" -n SEED "$work/fat.img" >/dev/null
        MTOOLS_SKIP_CHECK=1 mcopy -s -i "$work/fat.img" "$work/tree"/* ::/
        seed "fat$1" "$work/fat.img"
    done
}

btrfs_seeds() {
    need mkfs.btrfs
    tree "$work/tree"
    truncate -s 1M "$work/btrfs.img"
    mkfs.btrfs -q -f -n 4096 -m single -d single -r "$work/tree" --shrink "$work/btrfs.img" >/dev/null 2>&1
    seed btrfs "$work/btrfs.img"
}

ntfs_seeds() {
    need mkfs.ntfs ntfs-3g mountpoint
    tree "$work/tree"
    truncate -s 4M "$work/ntfs.img"
    mkfs.ntfs -q -F -f "$work/ntfs.img" >/dev/null 2>&1
    mnt=$work/mnt
    mkdir -p "$mnt"
    ntfs-3g "$work/ntfs.img" "$mnt"
    cp -a "$work/tree/." "$mnt/"
    umount "$mnt"
    mnt=
    seed ntfs "$work/ntfs.img"
}

case $kind in
ext | fat | btrfs | ntfs) "${kind}_seeds" ;;
all) for k in ext fat btrfs ntfs; do "${k}_seeds"; rm -rf "$work/tree" "$work/loop"; done ;;
*) echo "make-seeds: unknown kind $kind" >&2; exit 2 ;;
esac
