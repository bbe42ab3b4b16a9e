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
