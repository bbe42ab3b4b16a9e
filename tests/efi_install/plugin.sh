# The jpeg plug-in beside the loader image is installed beside the loader
# (and at the removable-media path with --removable); without one, a line
# says the menu will have no picture; a file there that is no module is
# refused before anything is written.
. "$KIT_FILES/efi_lib.sh"
mount_esp
with=$KIT_FILES/withmod
dir=$MNT/EFI/plugin
mkdir -p "$dir"
run_efi 0 --removable --image "$with/fixture-new.efi" "$dir"
out_has "installed the jpeg plug-in as $dir/jpeg.mod"
out_has "installed the jpeg plug-in as $MNT/EFI/BOOT/jpeg.mod"
same_file "$dir/jpeg.mod" "$with/jpeg.mod"
same_file "$MNT/EFI/BOOT/jpeg.mod" "$with/jpeg.mod"
only_names "$dir" tarvokenx64.efi jpeg.mod

rm -r "$dir" "$MNT/EFI/BOOT/jpeg.mod"
mkdir -p "$dir"
run_efi 0 --image "$OLD" "$dir"
out_has "no $KIT_FILES/jpeg.mod beside the loader image: the loader's menu will show no background picture"
only_names "$dir" tarvokenx64.efi

rm -r "$dir"
mkdir -p "$dir" "$KIT_SCRATCH/bad"
cp "$OLD" "$KIT_SCRATCH/bad/"
printf 'not a module' >"$KIT_SCRATCH/bad/jpeg.mod"
run_efi 1 --image "$KIT_SCRATCH/bad/fixture-old.efi" "$dir"
err_has "$KIT_SCRATCH/bad/jpeg.mod is not an x86-64 plug-in module; nothing installed"
only_names "$dir"

# quintaro-status on what the graphical menu needs: the picture loader.conf
# names and the plug-in, and what the loader does without one of them.
run_efi 0 --image "$with/fixture-new.efi" "$dir"
quintaro -i "$dir" >"$KIT_SCRATCH/install.log" 2>&1 || die "quintaro -i: $(cat "$KIT_SCRATCH/install.log")"
mkdir -p "$MNT/loader/entries"
printf 'title Linux\nlinux /vmlinuz\n' >"$MNT/loader/entries/linux.conf"
printf 'background /loader/background.jpg\n' >"$MNT/loader/loader.conf"
printf 'not decoded by quintaro-status' >"$MNT/loader/background.jpg"
# quintaro-status reads the device itself: what was written goes there first.
report() {
    sync
    quintaro-status "$@" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || true
    OUT=$(cat "$KIT_SCRATCH/out")
}
report "$dir"
out_has "graphical menu: background /loader/background.jpg through $dir/jpeg.mod; font built into the loader (the text menu where the firmware has no graphics output)"
rm "$dir/jpeg.mod"
report "$dir"
out_has "graphical menu: $dir/jpeg.mod is missing: the loader cannot decode /loader/background.jpg and shows the menu on its background colour"
report --json "$dir"
out_has '"graphical_menu":{"background":"/loader/background.jpg","background_problem":null,"plugin":"'"$dir"'/jpeg.mod","plugin_problem":"missing"}'
rm "$MNT/loader/background.jpg"
report "$dir"
out_has "graphical menu: background /loader/background.jpg is not found on the partition of loader.conf: the loader shows the menu on its background colour"
rm -r "$dir" "$MNT/loader"
