# In the guest: quintaro -i into tarvoken/ of the /boot file system.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount "$KIT_DRIVE1" "$mnt"
quintaro -i "$mnt/tarvoken" || die "quintaro -i failed"
umount "$mnt"
# And into EFI/BOOT of the ESP's partition.
mkdir -p "$mnt"
mount "${KIT_DRIVE2}1" "$mnt"
quintaro -i "$mnt/EFI/BOOT" || die "quintaro -i on the ESP failed"
umount "$mnt"
