# In the guest: quintaro -i into /boot/tk of the disk (drive 1).
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount "$KIT_DRIVE1" "$mnt"
quintaro -i "$mnt/boot/tk" || die "quintaro -i failed"
umount "$mnt"
