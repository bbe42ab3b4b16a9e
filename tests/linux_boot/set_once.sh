# In the guest: quintaro --once "$(cat once)" on the disk (FAT or btrfs).
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
if [ "$(cat "$KIT_FILES/kind")" = fat32 ]; then
    mount_fat "$KIT_DRIVE1" "$mnt"
else
    mount "$KIT_DRIVE1" "$mnt"
fi
quintaro --once "$(cat "$KIT_FILES/once")" "$mnt/boot/tk" || die "quintaro --once failed"
umount "$mnt"
