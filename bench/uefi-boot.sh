#!/bin/bash
# Boot-time speed of the EFI loader under OVMF (TCG), side by side with what
# the firmware and QEMU do without it. One ESP holds Debian's kernel (8 MB),
# a 30 MB initrd and one boot entry; each round boots, on each disk kind,
#   loader:   the loader as EFI/BOOT/BOOTX64.EFI, starting the entry;
#   firmware: the same files without the loader: the firmware's shell runs
#             startup.nsh, which starts the kernel file itself with initrd=
#             (the kernel's EFI stub reads the initrd);
#   direct:   no disk: QEMU's -kernel/-initrd, the firmware loads both from
#             QEMU itself.
# Serial lines are stamped on arrival; every boot ends at the kernel's first
# line ("Linux version", through earlycon), and the whole boot runs from
# QEMU's start to there. The loading phase runs from the loader's "Loading
# /vmlinuz" (firmware: startup.nsh's "fw: start") to the kernel's EFI stub
# saying it has the initrd ("Loaded initrd"), before it decompresses the
# kernel, which takes the same time whoever started it. Each round gives two ratios on
# each disk kind, loading against firmware and whole boot against direct,
# taken within the round (other work on the machine slows a round's boots
# alike); the table shows their medians over the rounds, and the median
# times beside them.
#   bench/uefi-boot.sh BUILD_DIR
# Environment: ROUNDS (3 by default), DISKS ("ide virtio" by default),
# EFI (the loader image, BUILD_DIR's by default), VERBOSE (every boot's
# times).
set -euo pipefail
build=$(cd "${1:?usage: uefi-boot.sh BUILD_DIR}" && pwd)
rounds=${ROUNDS:-3}
disks=${DISKS:-ide virtio}
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "bad ROUNDS: $rounds"; exit 1; }
for tool in qemu-system-x86_64 mkfs.fat mmd mcopy sfdisk; do
    command -v "$tool" >/dev/null || { echo "missing tool: $tool (run scripts/install-packages)"; exit 1; }
done
efi=${EFI:-$build/images/tarvokenx64.efi}
[ -f "$efi" ] || { echo "missing $efi (build first)"; exit 1; }
code=/usr/share/OVMF/OVMF_CODE_4M.fd vars=/usr/share/OVMF/OVMF_VARS_4M.fd
[ -f "$code" ] && [ -f "$vars" ] || { echo "missing OVMF (package ovmf)"; exit 1; }
cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest}
kernel="$cache/$(cat "$cache/current" 2>/dev/null)/vmlinuz"
[ -f "$kernel" ] || { echo "missing the guest kernel (run scripts/guest-fetch)"; exit 1; }

work=$build/bench/uefi-boot.work
rm -rf "$work"
mkdir -p "$work"
cd "$work"
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM
export MTOOLS_SKIP_CHECK=1

options="console=ttyS0 earlycon=uart8250,io,0x3f8 loglevel=7 panic=-1"
cp "$kernel" vmlinuz
head -c $((30 << 20)) /dev/urandom >initrd.img
printf 'timeout 0\n' >loader.conf
printf 'title Bench\nlinux /vmlinuz\ninitrd /initrd.img\noptions %s\n' "$options" >bench.conf
printf '@echo -off\necho "fw: start"\nfs0:\\vmlinuz initrd=\\initrd.img %s\n' "$options" >startup.nsh

# A GPT disk whose one partition, the ESP, holds the payload; with the
# loader or with startup.nsh.
make_disk() { # IMAGE loader|firmware
    truncate -s 100M esp.img
    mkfs.fat -F 32 -h 2048 esp.img >/dev/null
    mcopy -i esp.img vmlinuz initrd.img ::/
    if [ "$2" = loader ]; then
        mmd -i esp.img ::/EFI ::/EFI/BOOT ::/loader ::/loader/entries
        mcopy -i esp.img "$efi" ::/EFI/BOOT/BOOTX64.EFI
        mcopy -i esp.img loader.conf ::/loader/
        mcopy -i esp.img bench.conf ::/loader/entries/
    else
        mcopy -i esp.img startup.nsh ::/
    fi
    truncate -s 128M "$1"
    printf 'label: gpt\nstart=2048, size=204800, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
        sfdisk -q "$1"
    dd if=esp.img of="$1" bs=1M seek=1 conv=notrunc status=none
    rm esp.img
}
make_disk loader.img loader
make_disk firmware.img firmware

# One boot: prints "WHOLE LOADING" in seconds (LOADING 0 for direct).
boot_once() { # loader|firmware|direct IFACE
    local how=$1 iface=$2 args=() start
    cp "$vars" vars.fd
    case $how in
        direct) args=(-kernel vmlinuz -initrd initrd.img -append "$options") ;;
        *) if [ "$iface" = ide ]; then
               args=(-drive "file=$how.img,format=raw,if=ide,index=0")
           else
               args=(-drive "file=$how.img,format=raw,if=none,id=d0" -device virtio-blk-pci,drive=d0)
           fi ;;
    esac
    cat ./*.img vmlinuz >/dev/null # every run reads from the host's page cache
    rm -f serial.fifo && mkfifo serial.fifo
    start=$(date +%s.%N)
    timeout --foreground 300 qemu-system-x86_64 -nodefaults -machine q35 -accel tcg -m 1024 \
        -display none -no-reboot -net none \
        -drive if=pflash,format=raw,readonly=on,file="$code" -drive if=pflash,format=raw,file=vars.fd \
        -serial stdio "${args[@]}" </dev/null >serial.fifo 2>qemu.err &
    local qemu=$!
    while IFS= read -r line; do
        echo "$(date +%s.%N) ${line%$'\r'}"
        [[ $line != *"Linux version"* ]] || break
    done <serial.fifo >stamps.txt
    kill "$qemu" 2>/dev/null || true
    wait "$qemu" 2>/dev/null || true
    awk -v start="$start" -v how="$how" '
        !ls && (/Loading \/vmlinuz/ || /fw: start/) {ls = $1}
        !li && /Loaded initrd/ {li = $1}
        /Linux version/ {le = $1}
        END { if (!le || !li || (how != "direct" && !ls)) exit 1
              printf "%.3f %.3f\n", le - start, how == "direct" ? 0 : li - ls }' stamps.txt ||
        { cat stamps.txt qemu.err; echo "$how boot on $iface did not get through"; exit 1; }
}

median() { sort -g | awk '{v[NR] = $1} END {print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-7s %10s %10s %7s %9s %9s %7s\n' disk "loading s" "firmware s" ratio "whole s" "direct s" ratio
for iface in $disks; do
    : >rounds.txt
    for ((round = 0; round < rounds; ++round)); do
        read -r lw ll < <(boot_once loader "$iface") || { echo "loader on $iface: no timing"; exit 1; }
        read -r _ fl < <(boot_once firmware "$iface") || { echo "firmware on $iface: no timing"; exit 1; }
        read -r dw _ < <(boot_once direct "$iface") || { echo "direct: no timing"; exit 1; }
        [ -z "${VERBOSE:-}" ] ||
            echo "  $iface round $round: loader $lw (loading $ll), firmware loading $fl, direct $dw" >&2
        echo "$ll $fl $lw $dw" >>rounds.txt
    done
    col() { awk "{print $1}" rounds.txt | median; }
    printf '%-7s %10.3f %10.3f %7.3f %9.3f %9.3f %7.3f\n' "$iface" "$(col '$1')" "$(col '$2')" \
        "$(col '$1 / $2')" "$(col '$3')" "$(col '$4')" "$(col '$3 / $4')"
done
