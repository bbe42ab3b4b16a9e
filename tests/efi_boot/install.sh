# In the guest: quintaro-efi --removable and quintaro -i into EFI/BOOT of the
# EFI system partition, the directory the firmware starts the EFI loader
# from without a boot entry.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
[ -b "${KIT_DRIVE1}1" ] || die "no partition ${KIT_DRIVE1}1"
mount_fat "${KIT_DRIVE1}1" "$mnt"
quintaro-efi --removable --image "$KIT_FILES/tarvokenx64.efi" "$mnt/EFI/BOOT" ||
    die "quintaro-efi failed"
cmp -s "$mnt/EFI/BOOT/BOOTX64.EFI" "$KIT_FILES/tarvokenx64.efi" || die "no EFI/BOOT/BOOTX64.EFI"
quintaro -i "$mnt/EFI/BOOT" || die "quintaro -i failed"
umount "$mnt"
