# A whole installation on the ESP: quintaro's loader file and ADV beside
# the EFI loader in one directory, as the README describes. quintaro-status
# reports the EFI loader and its version; started by a BIOS, the guest
# cannot tell about firmware boot entries.
. "$KIT_FILES/efi_lib.sh"
mount_esp
dir=$MNT/EFI/tarvoken
quintaro -i "$dir" >"$KIT_SCRATCH/install.log" 2>&1 || die "quintaro -i: $(cat "$KIT_SCRATCH/install.log")"

report() { quintaro-status "$@" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || true; OUT=$(cat "$KIT_SCRATCH/out"); }
report "$dir"
out_has "EFI loader: $dir/tarvokenx64.efi, version 2.0-new"
out_has "firmware boot entry: cannot tell (this system was not started by UEFI firmware)"
# No entries on this ESP: the verdict, still last, says so.
[ "$(tail -n 1 <<<"$OUT")" = "will not boot: no boot entries" ] || die "the verdict is not last: $OUT"
report --json "$dir"
out_has '"efi_loader":{"file":"'"$dir"'/tarvokenx64.efi","present":true,"image":"the TARVOKEN EFI loader","version":"2.0-new","path_on_esp":"/EFI/tarvoken/tarvokenx64.efi","uefi":false,"boot_entries":null,"boot_entries_unknown":"this system was not started by UEFI firmware"}'

# Another EFI application under the loader's name, and none at all.
mkdir -p "$MNT/other"
quintaro -i "$MNT/other" >/dev/null 2>&1 || die "quintaro -i $MNT/other failed"
cp "$OTHER" "$MNT/other/tarvokenx64.efi"
report "$MNT/other"
out_has "EFI loader: $MNT/other/tarvokenx64.efi is an EFI application, but not the TARVOKEN EFI loader"
rm "$MNT/other/tarvokenx64.efi"
report "$MNT/other"
out_has "EFI loader: none (no tarvokenx64.efi in the directory)"
