# In the guest started by OVMF: the Debian system (drive 3) with its ESP on
# a real FAT partition (drive 4) at /boot/efi, the kit installed into
# EFI/BOOT there, and the EFI loader's word of where it was started from in
# the firmware's own variables (efivarfs). The kernel hook, run in the
# system as the kernel package runs it, writes the entry onto the ESP with
# the kernel and initrd copied beside it, quintaro-status finds it with
# its files; the removal takes it all away again.
r=$KIT_SCRATCH/r
mkdir -p "$r"
mount "$KIT_DRIVE3" "$r"
mount_fat "${KIT_DRIVE4}1" "$r/boot/efi"
mkdir -p "$r/boot/efi/EFI/BOOT"
quintaro -i "$r/boot/efi/EFI/BOOT" || die "quintaro -i on the FAT ESP"
mount -t efivarfs efivarfs /sys/firmware/efi/efivars || die "efivarfs cannot be mounted"
guid=4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
# set_var NAME TEXT: written in one write, attributes then UTF-16LE text.
set_var() {
    local s=$2 i
    {
        printf '\007\000\000\000'
        for ((i = 0; i < ${#s}; i++)); do printf '%s\0' "${s:i:1}"; done
        printf '\0\0'
    } >var.bin
    cat var.bin >"/sys/firmware/efi/efivars/$1-$guid" || die "cannot write $1"
}
set_var LoaderDevicePartUUID 6b7c8d9e-0f1a-4b2c-8d3e-4f5061728394
set_var LoaderImageIdentifier '\EFI\BOOT\BOOTX64.EFI'
mount --rbind /dev "$r/dev"
mount -t proc proc "$r/proc"
mount -t sysfs sysfs "$r/sys"
mount -t efivarfs efivarfs "$r/sys/firmware/efi/efivars"
status=$(sed -n 's/^status=//p' "$r/etc/kernel/postinst.d/zz-tarvoken")
v=6.1.0-1-old
mid=5a1e0c7d9b3f4e21a8c6d0f2b4e6a8c0
[ "$(chroot "$r" "$status" --firmware-starts)" = /boot/efi/EFI/BOOT ] || die "--firmware-starts"
chroot "$r" /etc/kernel/postinst.d/zz-tarvoken "$v" "/boot/vmlinuz-$v" || die "the hook on the FAT ESP"
e=$r/boot/efi/loader/entries/debian-$v.conf
[ -f "$e" ] || { ls -R "$r/boot/efi"; die "no entry $e"; }
grep -qxF "linux      /$mid/$v/linux" "$e" && grep -qxF "initrd     /$mid/$v/initrd" "$e" &&
    grep -qxF "options    console=ttyS0 quiet kit.entry=fat" "$e" || { cat "$e"; die "the entry on the FAT ESP"; }
cmp "$r/boot/vmlinuz-$v" "$r/boot/efi/$mid/$v/linux" || die "the kernel copy"
cmp "$r/boot/initrd.img-$v" "$r/boot/efi/$mid/$v/initrd" || die "the initrd copy"
# (Its verdict is the BIOS boot's, which needs the FAT's hidden-sectors
# field to match the partition: not this test's matter.)
out=$(chroot "$r" "$status" /boot/efi/EFI/BOOT 2>&1) || :
! grep -qi 'missing\|cannot' <<<"$out" || { echo "$out"; die "quintaro-status finds a file missing"; }
grep -qxF "firmware starts: /boot/efi/EFI/BOOT (this installation)" <<<"$out" || { echo "$out"; die "firmware starts line"; }
grep -q "^entry 1: debian-$v " <<<"$out" || { echo "$out"; die "the entry is not listed"; }
chroot "$r" /etc/kernel/postrm.d/zz-tarvoken "$v" "/boot/vmlinuz-$v" || die "the removal on the FAT ESP"
[ ! -e "$e" ] && [ ! -e "$r/boot/efi/$mid" ] || { ls -R "$r/boot/efi"; die "left after the removal"; }
rm -f "/sys/firmware/efi/efivars/LoaderDevicePartUUID-$guid" "/sys/firmware/efi/efivars/LoaderImageIdentifier-$guid" 2>/dev/null || :
umount "$r/sys/firmware/efi/efivars"
umount "$r/sys"
umount "$r/proc"
umount -l "$r/dev"
umount "$r/boot/efi"
umount "$r"
