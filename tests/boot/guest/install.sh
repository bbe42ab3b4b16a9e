# quintaro -i --once "hello world" --menu-save linux into /boot/tk on every
# drive: ext2, ext4, btrfs (inside the default subvolume, which the loader
# sees as its file system root), FAT16, a fragmented ext2, a FAT12 floppy
# and ext4 in a partition that starts at sector 2048.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"

install_into() {
    quintaro -i --once "hello world" --menu-save linux "$1" || die "quintaro -i $1 failed"
}

for dev in $KIT_DRIVE1 $KIT_DRIVE2; do
    mount "$dev" "$mnt"
    mkdir -p "$mnt/boot/tk"
    install_into "$mnt/boot/tk"
    umount "$mnt"
done

mount "$KIT_DRIVE3" "$mnt"
btrfs -q subvolume create "$mnt/system" >/dev/null
btrfs subvolume set-default "$mnt/system"
mkdir -p "$mnt/system/boot/tk"
install_into "$mnt/system/boot/tk"
umount "$mnt"

mount_fat "$KIT_DRIVE4" "$mnt"
mkdir -p "$mnt/boot/tk"
install_into "$mnt/boot/tk"
umount "$mnt"

mount "$KIT_DRIVE5" "$mnt"
mkdir -p "$mnt/fill" "$mnt/boot/tk"
i=0
while printf '%1024s' a >"$mnt/fill/a$i" 2>/dev/null && printf '%1024s' b >"$mnt/fill/b$i" 2>/dev/null; do
    i=$((i + 1))
done
rm -f "$mnt"/fill/a*
install_into "$mnt/boot/tk"
extents=$(filefrag "$mnt/boot/tk/mevrodi.sys" | sed -n 's/.*: \([0-9]*\) extents\{0,1\} found/\1/p')
[ "${extents:-0}" -ge 16 ] || die "the loader file is not fragmented ($extents extents)"
echo "fragmented loader: $extents extents"
umount "$mnt"

mount_fat "$KIT_DRIVE6" "$mnt"
mkdir -p "$mnt/boot/tk"
install_into "$mnt/boot/tk"
umount "$mnt"

[ -b "${KIT_DRIVE7}1" ] || die "no partition on $KIT_DRIVE7"
mkfs.ext4 -q -F "${KIT_DRIVE7}1"
mount "${KIT_DRIVE7}1" "$mnt"
mkdir -p "$mnt/boot/tk"
install_into "$mnt/boot/tk"
umount "$mnt"
