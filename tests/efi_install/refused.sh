# What is refused on FAT itself: a file instead of a directory, a read-only
# mount, --register on a machine started by a BIOS. Nothing changes.
. "$KIT_FILES/efi_lib.sh"
mount_esp
dir=$MNT/EFI/tarvoken

run_efi 1 --image "$OLD" "$dir/tarvokenx64.efi"
err_has "$dir/tarvokenx64.efi is not a directory"

[ ! -e /sys/firmware/efi ] || die "the guest was started by UEFI firmware"
run_efi 1 --register --image "$OLD" "$dir"
err_has "--register: this system was not started by UEFI firmware"

umount "$MNT"
mount_fat -o ro "$DEV" "$MNT"
run_efi 1 --image "$OLD" "$dir"
err_has "cannot create a temporary file in $dir: Read-only file system"
same_file "$dir/tarvokenx64.efi" "$NEW"
only_names "$dir" tarvokenx64.efi
