# In the guest: quintaro -i into EFI/BOOT of the EFI system partition, the
# directory the firmware starts the EFI loader from.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
[ -b "${KIT_DRIVE1}1" ] || die "no partition ${KIT_DRIVE1}1"
mount_fat "${KIT_DRIVE1}1" "$mnt"
[ -f "$mnt/EFI/BOOT/BOOTX64.EFI" ] || die "the EFI loader is not on ${KIT_DRIVE1}1"
quintaro -i "$mnt/EFI/BOOT" || die "quintaro -i failed"
umount "$mnt"
