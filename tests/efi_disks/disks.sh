#!/bin/bash
# The EFI loader under OVMF with two disks, everything made on the host
# (mtools, mkfs.ext4 -d; nothing mounted):
#   disk A (the first the firmware shows): GPT, partition 1 ext4 with
#     /loader/entries/second.conf, the kernel and the initrd; partition 2
#     of the Linux swap type holding a FAT file system with an entry
#   disk B: GPT, partition 1 the EFI system partition with the loader
#     as EFI/BOOT/BOOTX64.EFI and no entries
# The firmware starts the loader from disk B (A has no EFI system
# partition). One boot: the volumes are the start partition, then disk
# A's partition 1; the swap-typed partition is not read (its entry is not
# shown); the entry of disk A is the menu's and boots with its options.
# The ESP holds /EFI/Linux/kit-uki.efi, a unified kernel image made here
# (objcopy onto Debian's UKI stub, from scripts/uki-fetch): listed with
# its os-release title and .uname version first (its sort key), and started
# as an EFI program, it boots with its own command line.
# The ESP also holds a stand-in for Windows Boot Manager (MARKER_EFI, a
# small EFI program that prints a marker) as
# /EFI/Microsoft/Boot/bootmgfw.efi and as /EFI/tools/shellx64.efi:
#   boot 1: the menu lists the image, the other disk's entry, then the
#     automatic entries Windows Boot Manager, EFI Shell, Firmware setup;
#     the image boots by the countdown with its own command line
#   boot 2: Windows Boot Manager starts the stand-in, which returns; then
#     the other disk's entry boots
#   boot 3: disk A behind QEMU's blkdebug, every read of its ext4
#     superblock failing: one line says so, and the menu comes; with
#     loader.conf's "auto-entries no" only Firmware setup is made; picked,
#     it sets OsIndications' boot-to-setup bit and resets
#   boot 4: Secure Boot on (OVMF's secboot build, Debian's test keys), the
#     loader, the kernel and the image signed with the test key (sbsign),
#     and an entry file naming the image with options of its own: "e" on
#     the image is refused, and the entry file boots the image with the
#     image's own command line, not the entry's options
#   disks.sh EFI_IMAGE BOOT_VM MARKER_EFI
set -euo pipefail
efi=$(realpath "${1:?usage: disks.sh EFI_IMAGE BOOT_VM MARKER_EFI}") vm=$(realpath "${2:?}")
marker=$(realpath "${3:?}")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "efi_disks: $*"; exit 1; }
for f in "$efi" "$vm" "$marker"; do [ -f "$f" ] || fail "missing $f"; done
for t in mkfs.fat mmd mcopy sfdisk mkfs.ext4 cpio objcopy sbsign openssl qemu-system-x86_64; do
    command -v $t >/dev/null || fail "missing $t (run scripts/install-packages)"
done
stub=$("$here/../../scripts/uki-fetch") || fail "no UKI stub (scripts/uki-fetch)"
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d /tmp/kit-efi-disks.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
. "$here/../linux_boot/payload.sh"
make_payload >/dev/null
opts="console=ttyS0 quiet panic=-1"

# Disk A.
mkdir -p data/loader/entries
cp root/boot/vmlinuz root/boot/initrd.img data/
printf 'title On the other disk\nlinux /vmlinuz\ninitrd /initrd.img\noptions %s kit.entry=second\n' \
    "$opts" >data/loader/entries/second.conf
printf 'timeout 1\n' >data/loader/loader.conf
truncate -s 64M data.img
mkfs.ext4 -q -F -d data data.img
mkdir -p swap/loader/entries
printf 'title From a swap partition\nlinux /vmlinuz\n' >swap/loader/entries/swap.conf
truncate -s 4M swap.img
mkfs.fat swap.img >/dev/null
mmd -i swap.img ::/loader ::/loader/entries
mcopy -i swap.img swap/loader/entries/swap.conf ::/loader/entries/
truncate -s 80M a.img
printf 'label: gpt\nstart=2048, size=131072, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\nstart=133120, size=8192, type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F\n' |
    sfdisk -q a.img
dd if=data.img of=a.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
dd if=swap.img of=a.img bs=512 seek=133120 conv=notrunc 2>/dev/null

# A unified kernel image: Debian's UKI stub with the kernel, the initrd,
# a command line, an os-release and a kernel version as its sections.
uki() { # OUT CMDLINE
    printf 'NAME="Kit Test"\nPRETTY_NAME="Kit \\"UKI\\" system"\nID=kit\nVERSION_ID=1\n' >osrel
    printf '6.1.0-kit\n' >uname
    printf '%s\n' "$2" >cmdline
    objcopy --add-section .osrel=osrel --change-section-vma .osrel=0x20000 \
        --add-section .uname=uname --change-section-vma .uname=0x21000 \
        --add-section .cmdline=cmdline --change-section-vma .cmdline=0x22000 \
        --add-section .linux=root/boot/vmlinuz --change-section-vma .linux=0x2000000 \
        --add-section .initrd=root/boot/initrd.img --change-section-vma .initrd=0x3000000 \
        "$stub" "$1"
}
uki kit-uki.efi "$opts kit.entry=uki"

# Secure Boot: the test key; the kernel signed, then the image and the
# loader.
key=/usr/share/ovmf/PkKek-1-snakeoil.key cert=/usr/share/ovmf/PkKek-1-snakeoil.pem
[ -f "$key" ] && [ -f "$cert" ] || fail "missing $key or $cert (package ovmf)"
openssl rsa -in "$key" -passin pass:snakeoil -out test.key 2>/dev/null || fail "cannot decrypt $key"
sign() { sbsign --key test.key --cert "$cert" --output "$2" "$1" 2>/dev/null || fail "sbsign $1"; }
sign root/boot/vmlinuz vmlinuz.signed && mv vmlinuz.signed root/boot/vmlinuz
uki unsigned.efi "$opts kit.entry=uki"
sign unsigned.efi signed-uki.efi
sign "$efi" signed-loader.efi
truncate -s 64M sb-esp.img
mkfs.fat -F 32 -h 2048 sb-esp.img >/dev/null
mmd -i sb-esp.img ::/EFI ::/EFI/BOOT ::/EFI/Linux ::/loader ::/loader/entries
mcopy -i sb-esp.img signed-loader.efi ::/EFI/BOOT/BOOTX64.EFI
mcopy -i sb-esp.img signed-uki.efi ::/EFI/Linux/kit-uki.efi
printf 'title Named image\nuki /EFI/Linux/kit-uki.efi\noptions %s kit.entry=named\n' "$opts" >named.conf
mcopy -i sb-esp.img named.conf ::/loader/entries/
truncate -s 80M sb.img
printf 'label: gpt\nstart=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q sb.img
dd if=sb-esp.img of=sb.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
rm -f sb-esp.img unsigned.efi signed-uki.efi signed-loader.efi test.key named.conf

# Disk B.
truncate -s 64M esp.img
mkfs.fat -F 32 -h 2048 esp.img >/dev/null
mmd -i esp.img ::/EFI ::/EFI/BOOT ::/EFI/Linux ::/EFI/Microsoft ::/EFI/Microsoft/Boot ::/EFI/tools
mcopy -i esp.img "$efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i esp.img kit-uki.efi ::/EFI/Linux/
mcopy -i esp.img "$marker" ::/EFI/Microsoft/Boot/bootmgfw.efi
mcopy -i esp.img "$marker" ::/EFI/tools/shellx64.efi
truncate -s 80M b.img
printf 'label: gpt\nstart=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q b.img
dd if=esp.img of=b.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
rm -rf data swap data.img swap.img esp.img root initramfs kit-uki.efi

boot() { # N VM-ARGS...
    local n=$1
    shift
    if ! "$vm" "$@" --uefi --memory 512 --timeout 240 --until "" >"boot$n.raw"; then
        tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g'
        fail "boot $n did not end"
    fi
    tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g' | sed 's/ *$//' >"boot$n.txt"
}
expect() {
    grep -qxF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line '$2'"; }
}
expect_none() {
    ! grep -qF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: unexpected '$2'"; }
}

start=$(date +%s)
boot 1 a.img --disk2 b.img
expect 1 "volume 1: partition 1, started from"
expect 1 "volume 2: partition 1 of disk 2"
expect_none 1 "volume 3:"
expect_none 1 "From a swap partition"
expect 1 "> 1  Kit \"UKI\" system (6.1.0-kit)"
expect 1 "  2  On the other disk"
expect 1 "  3  Windows Boot Manager"
expect 1 "  4  EFI Shell"
expect 1 "  5  Firmware setup"
expect 1 "cmdline: $opts kit.entry=uki"
echo "ok: boot 1: the unified kernel image on the ESP boots with its own command line ($(($(date +%s) - start)) s)"

start=$(date +%s)
boot 2 a.img --disk2 b.img --step "Booting the selected entry in" 3 \
    --step "Press a key to return to the menu" x --step "TARVOKEN boot menu" 2
expect 2 "STAND-IN PROGRAM STARTED"
expect 2 "The program returned: success (status 0x0)"
expect 2 "cmdline: $opts kit.entry=second"
echo "ok: boot 2: auto-windows starts the stand-in; the other disk's entry boots ($(($(date +%s) - start)) s)"

printf 'auto-entries no\n' >loader.conf
mmd -i b.img@@1M ::/loader
mcopy -i b.img@@1M loader.conf ::/loader/
start=$(date +%s)
printf '[inject-error]\nevent = "read_aio"\nerrno = "5"\nsector = "2050"\n' >bad-superblock.conf
boot 3 "blkdebug:$work/bad-superblock.conf:$work/a.img" --disk2 b.img --keep-vars vars.fd \
    --step "Booting the selected entry in" 2
expect 3 "volume 2: Cannot read the file system: disk read error"
expect_none 3 "On the other disk"
expect 3 "  2  Firmware setup"
expect_none 3 "Windows Boot Manager"
expect_none 3 "EFI Shell"
expect 3 "Rebooting into the firmware setup"
got=$(python3 "$here/os_indications.py" vars.fd)
[ "$got" = 0x1 ] || fail "boot 3: OsIndications is $got, expected 0x1"
echo "ok: boot 3: a disk read error is a line; auto-entries no; the firmware-setup entry sets OsIndications ($(($(date +%s) - start)) s)"

start=$(date +%s)
boot 4 sb.img --secure-boot /usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd --step "Booting the selected entry in" e \
    --step "own command line holds" 2
expect 4 "> 1  Kit \"UKI\" system (6.1.0-kit)"
expect 4 "  2  Named image"
expect 4 "Secure Boot: this image's own command line holds."
expect 4 "cmdline: $opts kit.entry=uki"
expect_none 4 "kit.entry=named"
echo "ok: boot 4: under Secure Boot the image's own command line holds ($(($(date +%s) - start)) s)"
