# In the guest: quintaro --once "$(cat once)" on the EFI system partition.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount_fat "${KIT_DRIVE1}1" "$mnt"
quintaro --once "$(cat "$KIT_FILES/once")" "$mnt/EFI/BOOT" || die "quintaro --once failed"
umount "$mnt"
