# A second run replaces the file whole. Until the rename the old file stays
# as it was: a run that fails on the way (writing, syncing, renaming) leaves
# it untouched and no temporary file behind.
. "$KIT_FILES/efi_lib.sh"
mount_esp
dir=$MNT/EFI/tarvoken
same_file "$dir/tarvokenx64.efi" "$OLD"

for fault in write:error=ENOSPC:when=1 fsync:error=EIO rename:error=EIO; do
    status=0
    strace -f -o /dev/null -e inject="$fault" \
        quintaro-efi --image "$NEW" "$dir" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || status=$?
    [ "$status" = 1 ] || die "with $fault injected: status $status; $(cat "$KIT_SCRATCH/err")"
    same_file "$dir/tarvokenx64.efi" "$OLD"
    only_names "$dir" tarvokenx64.efi
done
grep -qF "cannot rename $dir/tarvokenx64.efi." "$KIT_SCRATCH/err" || die "rename failure: $(cat "$KIT_SCRATCH/err")"

run_efi 0 --image "$NEW" "$dir"
out_has "installed the EFI loader version 2.0-new"
same_file "$dir/tarvokenx64.efi" "$NEW"
only_names "$dir" tarvokenx64.efi

# A file of the same name in other case (FAT names have no case) is
# replaced too, not kept beside the new one.
rm "$dir/tarvokenx64.efi"
cp "$OTHER" "$dir/TARVOKENX64.EFI"
run_efi 0 --image "$NEW" "$dir"
[ "$(ls -A "$dir" | wc -l)" = 1 ] || die "two files: $(ls -A "$dir")"
same_file "$dir/tarvokenx64.efi" "$NEW"
