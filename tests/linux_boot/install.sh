# In the guest: quintaro -i into /boot/tk of the disk (drive 1); for FAT the
# payload comes from drive 2 first.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
kind=$(cat "$KIT_FILES/kind")
dev=$KIT_DRIVE1
case $kind in
    fat32)
        mkdir -p "$KIT_SCRATCH/payload"
        mount -o ro "$KIT_DRIVE2" "$KIT_SCRATCH/payload"
        mount_fat "$dev" "$mnt"
        cp -r "$KIT_SCRATCH/payload/." "$mnt/"
        rm -rf "$mnt/lost+found"
        umount "$KIT_SCRATCH/payload" ;;
    btrfs_subvol)
        mkdir -p "$KIT_SCRATCH/payload"
        mount -o ro "$KIT_DRIVE2" "$KIT_SCRATCH/payload"
        mount "$dev" "$mnt"
        btrfs -q subvolume create "$mnt/system" >/dev/null
        cp -r "$KIT_SCRATCH/payload/." "$mnt/system/"
        rm -rf "$mnt/system/lost+found"
        btrfs subvolume set-default "$mnt/system"
        umount "$mnt" "$KIT_SCRATCH/payload"
        mount "$dev" "$mnt" ;;
    mbr | gpt)
        dev=${KIT_DRIVE1}1
        [ "$kind" = mbr ] || dev=${KIT_DRIVE1}2
        [ -b "$dev" ] || die "no partition $dev on $KIT_DRIVE1"
        mount "$dev" "$mnt" ;;
    *) mount "$dev" "$mnt" ;;
esac
[ -f "$mnt/boot/vmlinuz" ] || die "the payload is not on $dev"
quintaro -i "$mnt/boot/tk" || die "quintaro -i failed"
umount "$mnt"
