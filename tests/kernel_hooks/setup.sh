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
cp root/boot/vmlinuz boot.img.old-kernel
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
# The same setup on a real FAT ESP, for the guest started by OVMF: the
# Debian system as a disk of its own (root.img: the hooks' system with this
# build's hook, quintaro-status and the older kernel in /boot) and a GPT
# disk whose ESP is FAT (fatesp.img).
cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest}
system=$(cat "$cache/hooks-system" 2>/dev/null || true)
[ -n "$system" ] && [ -f "$system" ] || { echo "no Debian system in $cache (run scripts/hooks-fetch)"; exit 1; }
hook=$KIT_BUILD_DIR/packaging/kernel-hook
status=$KIT_BUILD_DIR/installer/quintaro-status
rm -rf sys && mkdir sys
tar -C sys -xf "$system"
status_path=$(sed -n 's/^status=//p' "$hook")
install -D "$status" "sys$status_path"
ldd "$status" | awk '$3 ~ /^\// {print $3}' | while read -r lib; do
    [ -e "sys$lib" ] || install -D "$lib" "sys$lib"
done
install -D -m 755 "$hook" sys/etc/kernel/postinst.d/zz-tarvoken
install -D -m 755 "$hook" sys/etc/kernel/postrm.d/zz-tarvoken
echo 5a1e0c7d9b3f4e21a8c6d0f2b4e6a8c0 >sys/etc/machine-id
echo "console=ttyS0 quiet kit.entry=fat" >sys/etc/kernel/cmdline
mkdir -p sys/boot/efi
cp boot.img.old-kernel sys/boot/vmlinuz-6.1.0-1-old
cp initrd.img sys/boot/initrd.img-6.1.0-1-old
truncate -s 1G root.img && mkfs.ext4 -q -F -d sys root.img
rm -rf sys boot.img.old-kernel
truncate -s 48M fat.part && mkfs.fat -F 16 fat.part >/dev/null
truncate -s 50M fatesp.img
printf 'label: gpt\nstart=2048, size=%s, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=6B7C8D9E-0F1A-4B2C-8D3E-4F5061728394\n' \
    $((48 * 2048)) | sfdisk -q fatesp.img
dd if=fat.part of=fatesp.img bs=1M seek=1 conv=notrunc status=none
rm -f fat.part
