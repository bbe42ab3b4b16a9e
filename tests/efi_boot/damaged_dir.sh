#!/bin/bash
# The EFI loader under OVMF with a second partition whose ext2
# /loader/entries (one block of 335 names) claims 4 GiB or 16 TiB through
# block pointers that all name that block: the scan says "Cannot list
# /loader/entries: damaged file-system structure" and the menu appears
# with the ESP's entry, instead of the machine hanging before the menu.
# Everything is made on the host (mtools, mkfs.ext2, debugfs); nothing is
# mounted.
#   damaged_dir.sh EFI_IMAGE BOOT_VM
set -euo pipefail
efi=$(realpath "${1:?usage: damaged_dir.sh EFI_IMAGE BOOT_VM}") vm=$(realpath "${2:?}")
here=$(cd "$(dirname "$0")" && pwd)
loop_script=$here/../support/ext-dir-loop.sh
fail() { echo "damaged_dir: $*"; exit 1; }
for f in "$efi" "$vm"; do [ -f "$f" ] || fail "missing $f"; done
for t in mkfs.fat mmd mcopy sfdisk mkfs.ext2 debugfs perl qemu-system-x86_64; do
    command -v $t >/dev/null || fail "missing $t (run scripts/install-packages)"
done
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d /tmp/kit-damaged-dir.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p root/loader/entries ext/loader/entries
printf 'title From the ESP\nlinux /vmlinuz-missing\n' >root/loader/entries/esp.conf
printf 'timeout menu-force\n' >root/loader/loader.conf
truncate -s 64M esp.img
mkfs.fat -F 32 -h 2048 esp.img >/dev/null
mmd -i esp.img ::/EFI ::/EFI/BOOT ::/loader ::/loader/entries
mcopy -i esp.img "$efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i esp.img root/loader/loader.conf ::/loader/
mcopy -i esp.img root/loader/entries/esp.conf ::/loader/entries/
for n in $(seq -w 1 335); do : >"ext/loader/entries/e$n.conf"; done

status=0
for size in 4294967296 17592186036224; do
    truncate -s 8M ext.img
    mkfs.ext2 -q -F -b 4096 -d ext ext.img
    sh "$loop_script" ext.img /loader/entries "$size" 4294967295
    rm -f disk.img
    truncate -s 80M disk.img
    printf 'label: gpt\nstart=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nstart=133120, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
        sfdisk -q disk.img
    dd if=esp.img of=disk.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
    dd if=ext.img of=disk.img bs=512 seek=133120 conv=notrunc,sparse 2>/dev/null
    start=$(date +%s)
    if ! "$vm" disk.img --uefi --memory 512 --timeout 120 --until "From the ESP" >boot.raw; then
        tr -d '\r' <boot.raw | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'
        echo "damaged_dir: $size bytes: no menu within 120 s"
        status=1
        continue
    fi
    tr -d '\r' <boot.raw | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' >boot.txt
    if ! grep -qxF "Cannot list /loader/entries: damaged file-system structure" boot.txt; then
        cat boot.txt
        echo "damaged_dir: $size bytes: no message for the damaged directory"
        status=1
        continue
    fi
    echo "ok: a directory claiming $size bytes: the message, then the menu ($(($(date +%s) - start)) s)"
done
exit $status
