#!/bin/bash
# Boot-time reading speed of the loader against the floor: for each file
# system, a disk with Debian's kernel (8 MB) and a 30 MB initrd, installed
# with quintaro, booted in QEMU (SeaBIOS, TCG) behind a boot sector of its
# own (boot_read/floor.asm) that first reads the very sectors of those two
# files with INT 13h, 127 sectors a call, and then starts the disk. The
# serial port's lines are stamped on arrival; the floor is the time from
# "floor: start" to "floor: done", the loader's from "Loading /boot/vmlinuz"
# to "Starting Linux" (its reads of the file system's own structures
# included). On IDE and on virtio, ROUNDS runs each (3 by default): other
# work on the machine only ever adds time, so the table shows the fastest
# run of each side and the ratio of the two.
#   bench/boot-read.sh BUILD_DIR [KIND...]   (kinds: ext4 fat32-512 fat32-4k
#                                             fat16 btrfs ntfs; default all)
# Environment: ROUNDS (runs per disk), DISKS ("ide virtio" by default),
# ACCEL (tcg by default, or kvm where /dev/kvm is there; under nested
# virtualisation every switch of the CPU mode is slow, so kvm figures there
# say little).
# Needs root (loop devices, read-only mounts, ntfs-3g) and the guest rig
# (scripts/guest-run) for the installs the host's kernel refuses.
set -euo pipefail
build=$(cd "${1:?usage: boot-read.sh BUILD_DIR [KIND...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
kinds=${*:-ext4 fat32-512 fat32-4k fat16 btrfs ntfs}
rounds=${ROUNDS:-3}
disks=${DISKS:-ide virtio}
accel=${ACCEL:-tcg}
case $accel in
    tcg) ;;
    kvm) [ -w /dev/kvm ] || { echo "ACCEL=kvm: no /dev/kvm to use"; exit 1; } ;;
    *) echo "bad ACCEL: $accel (tcg or kvm)"; exit 1 ;;
esac
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "bad ROUNDS: $rounds"; exit 1; }
for tool in nasm qemu-system-x86_64 mkfs.ext4 mkfs.vfat mkfs.btrfs mkfs.ntfs mcopy mshowfat \
    filefrag btrfs-map-logical ntfs-3g losetup; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/install-packages)"; exit 1; }
done
quintaro=$build/installer/quintaro
[ -x "$quintaro" ] || { echo "missing $quintaro (build first)"; exit 1; }
cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest}
kernel="$cache/$(cat "$cache/current" 2>/dev/null)/vmlinuz"
[ -f "$kernel" ] || { echo "missing the guest kernel (run scripts/guest-fetch)"; exit 1; }

work=$build/bench/boot-read.work
rm -rf "$work"
mkdir -p "$work/root/boot/tk" "$work/root/loader/entries" "$work/mnt"
cd "$work"
loop=
cleanup() {
    umount "$work/mnt" 2>/dev/null || true
    [ -z "$loop" ] || losetup -d "$loop"
    loop=
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The payload.
cp "$kernel" root/boot/vmlinuz
head -c $((30 << 20)) /dev/urandom >root/boot/initrd.img
printf 'timeout 0\n' >root/loader/loader.conf
printf 'title Bench\nlinux /boot/vmlinuz\ninitrd /boot/initrd.img\noptions console=ttyS0 quiet\n' \
    >root/loader/entries/bench.conf

# The disks; the installs the guest does go in a list.
guest_kinds=() guest_drives=()
make_disk() {
    local kind=$1 img=$1.img
    case $kind in
        ext4) truncate -s 128M "$img" && mkfs.ext4 -q -F -b 4096 -d root "$img" ;;
        btrfs) truncate -s 256M "$img" && mkfs.btrfs -q -f -r root "$img" >/dev/null ;;
        fat32-512) truncate -s 128M "$img" && mkfs.vfat -F 32 -s 1 "$img" >/dev/null ;;
        fat32-4k) truncate -s 320M "$img" && mkfs.vfat -F 32 -s 8 "$img" >/dev/null ;;
        fat16) truncate -s 128M "$img" && mkfs.vfat -F 16 -s 8 "$img" >/dev/null ;;
        ntfs) truncate -s 128M "$img" && mkfs.ntfs -q -F -f "$img" 2>/dev/null ;;
        *) echo "unknown kind $kind"; exit 1 ;;
    esac
    case $kind in
        fat*) mcopy -s -i "$img" root/boot root/loader ::/ ;;
    esac
    if [ "$kind" = ntfs ]; then
        loop=$(losetup -f --show "$img")
        ntfs-3g "$loop" mnt -o permissions
        cp -r root/. mnt/
        "$quintaro" -i mnt/boot/tk
        cleanup
    else
        guest_kinds+=("$kind")
        guest_drives+=(--drive "$img")
    fi
}
for kind in $kinds; do
    make_disk "$kind"
done
if [ ${#guest_kinds[@]} -gt 0 ]; then
    printf '%s\n' "${guest_kinds[@]}" >kinds
    "$root/scripts/guest-run" "$build" --quintaro "$quintaro" --file kinds "${guest_drives[@]}" \
        -- "$here/boot_read/install.sh" >install.log || { cat install.log; exit 1; }
fi

# The sector runs of a file, in file order: "FIRST COUNT" lines.
runs_mounted() { # KIND IMAGE PATH
    local kind=$1 img=$2 path=$3
    loop=$(losetup -f --show -r "$img")
    if [ "$kind" = ntfs ]; then ntfs-3g -o ro "$loop" mnt; else mount -o ro "$loop" mnt; fi
    filefrag -e -b512 "mnt$path" | awk -F'[:.]+' '/^ *[0-9]+:/ {print $4 + 0, $5 - $4 + 1}' >runs.tmp
    cleanup
    if [ "$kind" = btrfs ]; then
        # File-system addresses to device sectors, a piece at a time up to
        # each 1 MiB boundary (chunks start and end on one), pieces that
        # follow on on the device joined again.
        while read -r first count; do
            while [ "$count" -gt 0 ]; do
                piece=$((2048 - first % 2048))
                [ "$piece" -le "$count" ] || piece=$count
                phys=$(btrfs-map-logical -l $((first * 512)) "$img" | awk '/mirror 1/ {print $6; exit}')
                echo "$((phys / 512)) $piece"
                first=$((first + piece)) count=$((count - piece))
            done
        done <runs.tmp | awk 'NR > 1 && $1 == at + n {n += $2; next}
                              NR > 1 {print at, n} {at = $1; n = $2} END {if (NR) print at, n}'
    else
        cat runs.tmp
    fi
}
runs_fat() { # IMAGE PATH
    local img=$1 path=$2 b
    b=($(od -An -tu1 -N 64 "$img"))
    local spc=${b[13]} reserved=$((b[14] + 256 * b[15])) fats=${b[16]}
    local root_entries=$((b[17] + 256 * b[18])) fat_size=$((b[22] + 256 * b[23]))
    [ "$fat_size" != 0 ] || fat_size=$((b[36] + 256 * b[37] + 65536 * b[38] + 16777216 * b[39]))
    local data=$((reserved + fats * fat_size + (root_entries * 32 + 511) / 512))
    mshowfat -i "$img" "::$path" | grep -o '<[0-9-]*>' | tr -d '<>' | while IFS=- read -r a z; do
        echo "$((data + (a - 2) * spc)) $(((${z:-$a} - a + 1) * spc))"
    done
}
le32() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))\\x$(printf %02x $(($1 >> 16 & 255)))\\x$(printf %02x $(($1 >> 24 & 255)))"; }

nasm -f bin -o floor.bin "$here/boot_read/floor.asm"
# One run: prints "FLOOR LOADER" in seconds.
boot_once() { # IMAGE IFACE
    local img=$1 iface=$2 drives
    if [ "$iface" = ide ]; then
        drives=(-drive "file=bench.img,format=raw,if=ide,index=0" -drive "file=$img,format=raw,if=ide,index=1")
    else
        drives=(-drive "file=bench.img,format=raw,if=none,id=d0" -device virtio-blk-pci,drive=d0,bootindex=0
                -drive "file=$img,format=raw,if=none,id=d1" -device virtio-blk-pci,drive=d1,bootindex=1)
    fi
    cat "$img" >/dev/null # both runs read from the host's page cache
    rm -f serial.fifo && mkfifo serial.fifo
    timeout --foreground 300 qemu-system-x86_64 -nodefaults -machine pc -accel "$accel" -m 256 -display none \
        -no-reboot -serial stdio "${drives[@]}" </dev/null >serial.fifo 2>qemu.err &
    local qemu=$!
    while IFS= read -r line; do
        echo "$(date +%s.%N) ${line%$'\r'}"
        [[ $line != *"Starting Linux"* ]] || break
    done <serial.fifo >stamps.txt
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    awk '/floor: start/ {fs = $1} /floor: done/ {fd = $1} /Loading \/boot\/vmlinuz/ {ls = $1}
         /Starting Linux/ {le = $1}
         END { if (!fs || !fd || !ls || !le) exit 1; printf "%.3f %.3f\n", fd - fs, le - ls }' stamps.txt ||
        { cat stamps.txt; echo "boot of $img on $iface did not get through"; exit 1; }
}

printf '%-10s %-7s %9s %9s %6s\n' "file sys" "disk" "floor s" "loader s" ratio
for kind in $kinds; do
    img=$kind.img
    : >runs
    for f in /boot/vmlinuz /boot/initrd.img; do
        case $kind in
            fat*) runs_fat "$img" "$f" >>runs ;;
            *) runs_mounted "$kind" "$img" "$f" >>runs ;;
        esac
    done
    # Blocks of zeros the file system keeps as holes are not read at all.
    [ "$(awk '{n += $2} END {print n}' runs)" -ge $(((30 << 20) / 512 + 15000)) ] ||
        { cat runs; echo "$kind: the runs do not cover the two files"; exit 1; }
    [ -z "${VERBOSE:-}" ] || echo "  $kind: $(wc -l <runs) runs, $(awk '{n += $2} END {print n}' runs) sectors" >&2
    { cat floor.bin; while read -r first count; do le32 "$first"; le32 "$count"; done <runs; le32 0; le32 0; } >bench.img
    truncate -s 1M bench.img # big enough for the BIOS to give it a geometry
    for iface in $disks; do
        best_floor= best_loader=
        for ((round = 0; round < rounds; ++round)); do
            floor= loader=
            read -r floor loader < <(boot_once "$img" "$iface") || true
            [ -n "$loader" ] || { cat stamps.txt; echo "$kind on $iface: no timing"; exit 1; }
            [ -z "${VERBOSE:-}" ] || echo "  round $round: floor $floor loader $loader" >&2
            best_floor=$(awk -v a="$floor" -v b="${best_floor:-$floor}" 'BEGIN {print a < b ? a : b}')
            best_loader=$(awk -v a="$loader" -v b="${best_loader:-$loader}" 'BEGIN {print a < b ? a : b}')
        done
        printf '%-10s %-7s %9s %9s %6s\n' "$kind" "$iface" "$best_floor" "$best_loader" \
            "$(awk -v a="$best_loader" -v b="$best_floor" 'BEGIN {printf "%.2f", a / b}')"
    done
done
cd /
rm -rf "$work"
