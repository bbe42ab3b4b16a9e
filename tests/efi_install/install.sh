# A first install into a directory of the ESP and one into its root.
. "$KIT_FILES/efi_lib.sh"
mount_esp
mkdir -p "$MNT/EFI/tarvoken"

run_efi 0 --image "$OLD" "$MNT/EFI/tarvoken"
out_has "installed the EFI loader version 1.0-old as $MNT/EFI/tarvoken/tarvokenx64.efi"
same_file "$MNT/EFI/tarvoken/tarvokenx64.efi" "$OLD"
only_names "$MNT/EFI/tarvoken" tarvokenx64.efi
[ ! -e "$MNT/EFI/BOOT" ] || die "EFI/BOOT made without --removable"

run_efi 0 --image "$OLD" "$MNT"
same_file "$MNT/tarvokenx64.efi" "$OLD"
rm "$MNT/tarvokenx64.efi"
