# In the guest: the package's bless-boot on the EFI system partition marks
# the boot good: good+2.conf, which the loader started at the last boot
# under SeaBIOS, becomes good.conf; a second run has nothing to do.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount_fat "${KIT_DRIVE1}1" "$mnt"
e=$mnt/loader/entries
out=$(sh "$KIT_FILES/bless-boot" "$mnt/EFI/BOOT") || die "bless-boot failed: $out"
[ "$out" = "bless-boot: the boot is good: $e/good+2.conf is now good.conf" ] || die "bless-boot said: $out"
[ -f "$e/good.conf" ] && [ ! -e "$e/good+2.conf" ] || die "good+2.conf was not renamed"
out=$(sh "$KIT_FILES/bless-boot" "$mnt/EFI/BOOT") || die "bless-boot failed the second time: $out"
[ -z "$out" ] || die "bless-boot, the second time: $out"
umount "$mnt"
