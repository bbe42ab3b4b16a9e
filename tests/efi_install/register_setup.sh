# Host side, before the UEFI boot: a GPT disk whose first partition is an
# EFI system partition (FAT32, made apart and written in at its offset), and
# the stand-in loader images.
truncate -s 64M disk.img
printf 'label: gpt\nstart=2048, size=81920, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' | sfdisk -q disk.img
truncate -s 40M esp.part && mkfs.fat -F 32 -n ESP esp.part >/dev/null
dd if=esp.part of=disk.img bs=512 seek=2048 conv=notrunc status=none
rm esp.part
mkdir -p files
cp "$KIT_BUILD_DIR/tests/efi_install/fixture-new.efi" "$KIT_SOURCE_DIR/efi_lib.sh" files/
# A FAT file system on a whole disk, with no partition table.
truncate -s 40M whole.img && mkfs.fat -F 32 whole.img >/dev/null
