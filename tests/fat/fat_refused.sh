# A FAT boot sector without a type string fails the probe: the boot sector
# stays as it was.
. "$KIT_FILES/install_lib.sh"

DEV=$(losetup -f --show "$KIT_DRIVE4") || die "losetup failed"
MNT="$KIT_SCRATCH/mnt"
mkdir -p "$MNT"
mount_fat "$DEV" "$MNT" || die "mount failed"
snapshot "$DEV" "$KIT_SCRATCH/before"
head_bytes "$KIT_SCRATCH/before" 512 "$KIT_SCRATCH/sector-before"

run_quintaro 1 -i "$MNT"
err_has "no fat, ntfs, ext2/3/4 or btrfs superblock found on $DEV"
snapshot "$DEV" "$KIT_SCRATCH/after"
head_bytes "$KIT_SCRATCH/after" 512 "$KIT_SCRATCH/sector-after"
same_bytes "$KIT_SCRATCH/sector-before" "$KIT_SCRATCH/sector-after" "boot sector of the refused device"

umount "$MNT"
losetup -d "$DEV"
