# In the guest: quintaro --once "$(cat once)" on the FAT disk.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount_fat "$KIT_DRIVE1" "$mnt"
quintaro --once "$(cat "$KIT_FILES/once")" "$mnt/boot/tk" || die "quintaro --once failed"
umount "$mnt"
