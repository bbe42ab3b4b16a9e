# Host side, after the install boot: boots the one disk under OVMF and
# under SeaBIOS in turn and judges each boot by the serial output.
#  1. UEFI: the default entry boots from the EFI system partition with its
#     options; the volumes are searched ESP, XBOOTLDR, the others (one
#     without a file system, skipped in silence); of the two entries "dup"
#     the XBOOTLDR one is shown; no chainload entry.
#  2. UEFI after quintaro --once "rescue single": that entry once, without
#     a menu; the ADV is empty afterwards.
#  3. UEFI: the XBOOTLDR (ext4) entry picked at the menu (arrow keys) and
#     its command line edited ("e", Enter) boots as edited through our ext
#     reader and becomes the saved default (default @saved).
#  4. UEFI, with copy 2 of the ADV holding a boot-once command that copy
#     1 lacks (as a cut between the loader's two ADV writes leaves them):
#     the loader boots by copy 1 and writes copy 2 again from it at once;
#     xboot is now the default; the btrfs entry picked boots with its two
#     initrds as one, in order, each named as it is loaded; UTF-8 in its
#     options reaches Linux as written, a byte that is not UTF-8 as U+FFFD.
#  5. UEFI: a missing kernel, a kernel file that is no EFI image and a
#     missing initrd: each its message and the menu again; then entry 1.
#  6. SeaBIOS through gptmbr.bin and the FAT boot sector: the same
#     installation reads the menu-save label the EFI loader wrote and
#     shows the chainload entry; rescue picked is saved.
#  7. UEFI: the label the BIOS loader saved is the default; the efi entry
#     picked starts the EFI loader again from the partition (which finds
#     its directory and ADV), in which rescue is picked.
#  8. UEFI, another disk: 71 partitions, the EFI system partition the last;
#     the 64 searched are that one and the first 63.
#  9-17. bli.sh: the boot loader interface, boot counting and the fall-back
#     to the next entry, under OVMF and SeaBIOS.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
command -v mcopy >/dev/null || { echo "missing mcopy (package mtools)"; exit 1; }
export MTOOLS_SKIP_CHECK=1
opts="console=ttyS0 quiet panic=-1"

fail() { echo "efi_boot: $*"; exit 1; }
die() { fail "$*"; }
. "$KIT_ROOT/tests/boot/guest/adv_lib.sh"
. "$KIT_ROOT/tests/boot/serial_lib.sh"

expect_adv() {
    local got
    rm -f loader.sys
    mcopy -n -i disk.img@@1M ::/EFI/BOOT/mevrodi.sys loader.sys || fail "cannot read mevrodi.sys"
    [ "$(stat -c %s loader.sys)" = 37888 ] || fail "mevrodi.sys is not 37888 bytes"
    got=$(KIT_SCRATCH=. adv_records loader.sys 36864)
    [ "$got" = "$1" ] || fail "ADV records: '$got', expected '$1'"
}
set_once() {
    mkdir -p once.d && printf '%s' "$1" >once.d/once
    "$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
        --file once.d/once --drive disk.img -- "$KIT_SOURCE_DIR/set_once.sh" >once.log ||
        { cat once.log; fail "quintaro --once in the guest failed"; }
}
menu=(--step "Booting the selected entry in")

boot 1 --uefi
expect 1 "firmware: UEFI"
expect 1 "directory: /EFI/BOOT"
expect 1 "volume 1: partition 1, started from"
expect 1 "volume 2: partition 4, extended boot loader partition"
expect 1 "volume 3: partition 2"
expect 1 "volume 4: partition 3"
expect_none 1 "Cannot read the file system"
expect 1 "ADV: /EFI/BOOT/mevrodi.sys"
expect 1 "dup on volume 4: not shown, an earlier volume has it"
expect 1 "  6  XBOOTLDR system"
expect 1 "  7  Btrfs system"
expect 1 "  8  Duplicate on XBOOTLDR"
expect 1 "  9  EFI program"
expect_none 1 "Chainload"
expect_none 1 "Duplicate on btrfs"
expect 1 "> 1  Debian test system"
expect 1 "cmdline: $opts kit.entry=debian"
expect_adv ""

set_once "rescue single"
boot 2 --uefi
expect 2 "boot-once: rescue single"
expect 2 "boot-once command cleared"
expect_none 2 "TARVOKEN boot menu"
expect 2 "cmdline: $opts kit.entry=rescue single"
expect_adv ""

down='\e[B'
boot 3 --uefi "${menu[@]}" "$down$down$down$down$down" --step "> 6  XBOOTLDR system" e \
       --step "Enter boots, Esc goes back" ' edited=yes\r'
expect 3 "> 6  XBOOTLDR system"
expect 3 "cmdline: $opts kit.entry=xboot edited=yes"
expect_adv "2 xboot"

# Copy 2 of the ADV is the file's last sector: found on the disk as the
# 512-byte-aligned sector after one that equals copy 1.
stale_copy2() {
    local tool=$KIT_BUILD_DIR/tests/adv_store/adv_block_tool at
    [ -x "$tool" ] || fail "missing $tool"
    rm -f loader.sys
    mcopy -n -i disk.img@@1M ::/EFI/BOOT/mevrodi.sys loader.sys || fail "cannot read mevrodi.sys"
    tail -c 1024 loader.sys | head -c 512 >copy1.bin
    for at in $(LC_ALL=C grep -obUaP '\xa5\x2f\x2d\x5a' disk.img | cut -d: -f1); do
        [ $((at % 512)) = 0 ] || continue
        cmp -s copy1.bin <(dd if=disk.img bs=512 skip=$((at / 512)) count=1 status=none) || continue
        cmp -s copy1.bin <(dd if=disk.img bs=512 skip=$((at / 512 + 1)) count=1 status=none) || continue
        "$tool" stale.adv "2:xboot" "1:stale once"
        dd if=stale.adv of=disk.img bs=512 count=1 seek=$((at / 512 + 1)) conv=notrunc status=none
        return 0
    done
    fail "the ADV of mevrodi.sys is not found on the disk"
}
stale_copy2
boot 4 --uefi "${menu[@]}" 7
expect 4 "ADV copy 2 rewritten"
expect_none 4 "boot-once"
expect 4 "menu-save: xboot"
expect 4 "> 6  XBOOTLDR system"
expect 4 "init of the second initrd"
expect 4 "Loading /initrd.img"
expect 4 "Loading /second.img"
expect 4 "cmdline: $opts kit.entry=btrfs kit.t=$(printf '\xc3\xa9') kit.u=$(printf '\xef\xbf\xbd')"
expect_adv "2 btrfs"

boot 5 --uefi "${menu[@]}" 3 --step "Press a key to return to the menu" x \
       --step "TARVOKEN boot menu" 4 --step "Press a key to return to the menu" x \
       --step "TARVOKEN boot menu" 5 --step "Press a key to return to the menu" x \
       --step "TARVOKEN boot menu" 1
expect 5 "Cannot open /boot/vmlinuz-missing: no such file or directory"
expect 5 "/boot/initrd.img is not an EFI program (a kernel without an EFI stub)"
expect 5 "Cannot open /boot/initrd-missing.img: no such file or directory"
expect 5 "cmdline: $opts kit.entry=debian"
expect_adv "2 debian"

boot 6 "${menu[@]}" 2
expect 6 "menu-save: debian"
expect_in 6 "Chainload"
expect_none 6 "XBOOTLDR system"
expect_none 6 "EFI program"
expect 6 "cmdline: $opts kit.entry=rescue"
expect_adv "2 rescue"

boot 7 --uefi "${menu[@]}" 9 --step "menu-save: program" 2
expect 7 "menu-save: rescue"
expect 7 "> 2  Rescue"
expect_in 7 "Booting EFI program"
[ "$(count 7 "ADV: /EFI/BOOT/mevrodi.sys")" = 2 ] || { cat boot7.txt; fail "boot 7: the EFI program did not start the loader again"; }
expect 7 "cmdline: $opts kit.entry=rescue"
expect_adv "2 rescue"
# Another disk, of 71 partitions, whose 71st is an EFI system partition
# with the EFI loader and no entries.
many() {
    local i
    echo "label: gpt"
    for i in $(seq 70); do
        echo "size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"
    done
    echo "size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
}
rm -f many.img esp18.img
truncate -s 80M many.img
many | sfdisk -q many.img
truncate -s 2M esp18.img
mkfs.fat esp18.img >/dev/null
mmd -i esp18.img ::/EFI ::/EFI/BOOT
mcopy -i esp18.img "$KIT_BUILD_DIR/images/tarvokenx64.efi" ::/EFI/BOOT/BOOTX64.EFI
start=$(sfdisk -J many.img | grep -o '"start": *[0-9]*' | tail -1 | grep -o '[0-9]*$')
dd if=esp18.img of=many.img bs=512 seek="$start" conv=notrunc 2>/dev/null
disk=many.img boot 8 --uefi --until "Nothing further to boot"
expect 8 "volume 1: partition 71, started from"
expect 8 "volume 64: partition 63"
expect_none 8 "partition 64"
expect_none 8 "partition 70"
. "$KIT_SOURCE_DIR/bli.sh"
echo "efi_boot: 17 boots as expected"
