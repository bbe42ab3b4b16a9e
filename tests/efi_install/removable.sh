# --removable writes EFI/BOOT/BOOTX64.EFI at the root of the file system,
# whichever of its directories is installed to, making the directories when
# missing and taking them in any case when present.
. "$KIT_FILES/efi_lib.sh"
mount_esp
dir=$MNT/EFI/tarvoken

run_efi 0 --removable --image "$NEW" "$dir"
out_has "installed it also as $MNT/EFI/BOOT/BOOTX64.EFI, the removable-media path"
same_file "$MNT/EFI/BOOT/BOOTX64.EFI" "$NEW"
same_file "$dir/tarvokenx64.efi" "$NEW"
only_names "$MNT/EFI" BOOT tarvoken
only_names "$MNT/EFI/BOOT" BOOTX64.EFI

# Another system's fallback loader, in lower case: replaced in place.
rm -r "$MNT/EFI/BOOT"
mkdir -p "$MNT/efi/boot"
cp "$OTHER" "$MNT/efi/boot/bootx64.efi"
run_efi 0 --removable --image "$OLD" "$dir"
same_file "$MNT/EFI/BOOT/BOOTX64.EFI" "$OLD"
only_names "$MNT/EFI" boot tarvoken
only_names "$MNT/EFI/boot" BOOTX64.EFI

# EFI/BOOT that is another file system's directory: refused, and neither
# file is written.
mount -t tmpfs -o size=1m none "$MNT/EFI/boot"
run_efi 1 --removable --image "$NEW" "$dir"
err_has "$MNT/EFI/BOOT is not a directory of the file system at $MNT"
umount "$MNT/EFI/boot"
same_file "$dir/tarvokenx64.efi" "$OLD"
same_file "$MNT/EFI/BOOT/BOOTX64.EFI" "$OLD"

run_efi 0 --removable --image "$NEW" "$dir"
