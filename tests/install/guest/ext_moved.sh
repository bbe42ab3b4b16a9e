# An ADV-only run on a loader file that has moved since the install (put
# back from a copy, as a restore from a backup does) is refused: the
# booting loader reads its ADV from the sectors recorded at the install and
# would never see the change. Nothing is written; --install is the cure.
. "$KIT_FILES/install_lib.sh"

new_fs ext4 32M mkfs.ext4 -q -F
dir="$MNT/boot"
mkdir -p "$dir"
snapshot "$DEV" "$KIT_SCRATCH/before"
run_quintaro 0 -i --once "installed" "$dir"

# The copy is made while the original still holds its blocks, so it lies
# elsewhere.
chattr -i "$dir/mevrodi.sys"
cp "$dir/mevrodi.sys" "$dir/restored"
rm "$dir/mevrodi.sys"
mv "$dir/restored" "$dir/mevrodi.sys"
cp "$dir/mevrodi.sys" "$KIT_SCRATCH/loader-before"
snapshot "$DEV" "$KIT_SCRATCH/start-before" 512
for change in "--once=single" "--clear-once" "--menu-save=label" "--reset-adv"; do
    run_quintaro 1 "$change" "$dir"
    err_has "quintaro: $dir/mevrodi.sys has moved since it was installed (the booting loader reads its ADV elsewhere); nothing written, run quintaro --install $dir"
    same_bytes "$KIT_SCRATCH/loader-before" "$dir/mevrodi.sys" "the moved loader file after $change"
done
snapshot "$DEV" "$KIT_SCRATCH/start-now" 512
same_bytes "$KIT_SCRATCH/start-before" "$KIT_SCRATCH/start-now" "the boot sector after a refused change"

# The cure: an install, after which the change goes through and the
# installation holds together with it.
run_quintaro 0 -i "$dir"
run_quintaro 0 --once=single "$dir"
check ext --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" --subdir /boot \
    --geometry 64,32,0 --protected --once single
done_fs
