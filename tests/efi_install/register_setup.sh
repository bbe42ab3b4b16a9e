# Host side, before the UEFI boot: a GPT disk whose first partition is an
# EFI system partition (FAT32, made apart and written in at its offset), and
# the stand-in loader images.
# Beside it, for the UEFI verdict, a Linux partition (2, ext4) with the
# entries below /boot and an extended boot loader partition (3, ext4).
truncate -s 64M disk.img
cat <<'TABLE' | sfdisk -q disk.img
label: gpt
start=2048, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=83968, size=16384, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
start=100352, size=8192, type=BC13C2FF-59E6-4262-A352-B275FD6F7172
TABLE
truncate -s 40M esp.part && mkfs.fat -F 32 -n ESP esp.part >/dev/null
dd if=esp.part of=disk.img bs=512 seek=2048 conv=notrunc status=none
rm -rf esp.part root xboot
mkdir -p root/boot/loader/entries xboot/loader/entries
echo "a kernel" >root/boot/vmlinuz && echo "an initrd" >root/boot/initrd.img
printf 'title Debian\nsort-key a\nlinux /boot/vmlinuz\ninitrd /boot/initrd.img\n' >root/boot/loader/entries/debian.conf
printf 'title Shadowed\nsort-key c\nlinux /boot/vmlinuz\n' >root/boot/loader/entries/xb.conf
echo "a kernel" >xboot/vmlinuz-xb
printf 'title XBOOTLDR\nsort-key b\nlinux /vmlinuz-xb\n' >xboot/loader/entries/xb.conf
truncate -s 8M root.part && mkfs.ext4 -q -F -d root root.part
truncate -s 4M xboot.part && mkfs.ext4 -q -F -d xboot xboot.part
dd if=root.part of=disk.img bs=512 seek=83968 conv=notrunc status=none
dd if=xboot.part of=disk.img bs=512 seek=100352 conv=notrunc status=none
rm -rf root xboot root.part xboot.part
mkdir -p files
cp "$KIT_BUILD_DIR/tests/efi_install/fixture-new.efi" "$KIT_SOURCE_DIR/efi_lib.sh" files/
# A FAT file system on a whole disk, with no partition table.
truncate -s 40M whole.img && mkfs.fat -F 32 whole.img >/dev/null
