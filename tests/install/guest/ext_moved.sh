# A loader file copied back into place (a restore from a backup) lies on
# other blocks than the boot sector names: an ADV-only run on ext4 refuses
# it, writing nothing, and names the cure; after that install it works.
. "$KIT_FILES/install_lib.sh"

new_fs ext4 32M mkfs.ext4 -q -F
dir="$MNT/boot"
mkdir -p "$dir"
snapshot "$DEV" "$KIT_SCRATCH/before"
run_quintaro 0 -i --once old "$dir"
# The copy takes new blocks while the original still holds its own.
chattr -i "$dir/mevrodi.sys"
cp "$dir/mevrodi.sys" "$dir/restored"
rm -f "$dir/mevrodi.sys"
mv "$dir/restored" "$dir/mevrodi.sys"
cp "$dir/mevrodi.sys" "$KIT_SCRATCH/moved"
snapshot "$DEV" "$KIT_SCRATCH/sector0" 512

run_quintaro 1 --once new "$dir"
err_has "quintaro: $dir/mevrodi.sys is not the loader the boot sector starts (it has moved since it was installed); nothing written, run quintaro --install $dir"
cmp -s "$dir/mevrodi.sys" "$KIT_SCRATCH/moved" || die "the moved loader file changed"
snapshot "$DEV" "$KIT_SCRATCH/sector0.after" 512
same_bytes "$KIT_SCRATCH/sector0" "$KIT_SCRATCH/sector0.after" "boot sector after the refusal"

run_quintaro 0 -i "$dir"
run_quintaro 0 --once new "$dir"
check ext --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" --subdir /boot \
    --geometry 64,32,0 --protected --once new
