# Host side, before the install boot: a /boot file system (boot.img, ext4)
# as a separate /boot partition of a Debian system holds it: an older
# kernel with its initrd (Debian's kernel and the test initramfs, whose init
# prints a marker and the kernel command line), and tarvoken/, the
# directory quintaro installs into. The test's initrd is also kept for the
# stand-in initrd generator (initrd.img).
. "$KIT_ROOT/tests/linux_boot/payload.sh"
make_payload
rm -rf bootfs && mkdir -p bootfs/tarvoken
cp root/boot/vmlinuz bootfs/vmlinuz-6.1.0-1-old
cp root/boot/initrd.img bootfs/initrd.img-6.1.0-1-old
cp root/boot/initrd.img initrd.img
truncate -s 96M boot.img && mkfs.ext4 -q -F -d bootfs boot.img
rm -rf root bootfs initramfs
# A second disk standing for the EFI system partition of the UEFI setup
# (esp.img): GPT, one partition of the ESP type with a fixed GUID, holding
# EFI/BOOT, where quintaro installs as for a disk started from EFI/BOOT.
# (ext4 stands for FAT here: this host's kernel has no FAT, and the hook
# treats every file system the loader reads alike.)
rm -rf espfs && mkdir -p espfs/EFI/BOOT
truncate -s 24M espfs.img && mkfs.ext4 -q -F -d espfs espfs.img
truncate -s 32M esp.img
printf 'label: gpt\nstart=2048, size=%s, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=3F2A6C1E-8B4D-4E7A-9C05-1D2E3F405A6B\n' \
    $((24 * 2048)) | sfdisk -q esp.img
dd if=espfs.img of=esp.img bs=1M seek=1 conv=notrunc status=none
rm -rf espfs espfs.img
