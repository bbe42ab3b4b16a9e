# Updates, re-installs and the ADV across them on ext4.
. "$KIT_FILES/install_lib.sh"

new_fs ext4 32M mkfs.ext4 -q -F
dir="$MNT/boot"
mkdir -p "$dir"
# What a refused run must leave alone is the boot sector: the rest of the
# first 64 KiB holds ext metadata that the journal writes back whenever it
# likes, so only sector 0 is compared after a refusal.
snapshot "$DEV" "$KIT_SCRATCH/fresh" 512

# An update without a previous installation writes nothing.
run_quintaro 1 -U "$dir"
err_has "quintaro: no previous tarvoken boot sector found"
snapshot "$DEV" "$KIT_SCRATCH/now" 512
same_bytes "$KIT_SCRATCH/fresh" "$KIT_SCRATCH/now" "device start after a refused update"
[ -z "$(ls -A "$dir")" ] || die "refused update left files"

# An older loader file with an ADV: made by an install, then renamed.
run_quintaro 0 -i --once "old command" -M "old label" "$dir"
chattr -i "$dir/mevrodi.sys"
mv "$dir/mevrodi.sys" "$dir/quintaro.sys"

# A fresh install takes the ADV over from quintaro.sys and removes it.
snapshot "$DEV" "$KIT_SCRATCH/before"
run_quintaro 0 -i "$dir"
[ ! -e "$dir/quintaro.sys" ] || die "quintaro.sys not removed"
check ext --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" --subdir /boot \
    --geometry 64,32,0 --protected --once "old command" --menu "old label"

# An update over the protected (immutable) file keeps the boot-once command
# and applies the new label.
run_quintaro 0 -U -M "new label" "$dir"
check ext --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" --subdir /boot \
    --geometry 64,32,0 --protected --once "old command" --menu "new label"

# --reset-adv keeps only what this run sets.
run_quintaro 0 -i --reset-adv --once "fresh" "$dir"
check ext --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" --subdir /boot \
    --geometry 64,32,0 --protected --once fresh --no-menu

# Forced heads: no warning, the forced value in the boot sector.
run_quintaro 0 -i -H 255 "$dir"
grep -q Warning "$KIT_SCRATCH/err" && die "warning printed with -H"
check ext --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" --subdir /boot \
    --geometry 255,32,0 --protected --once fresh

# A boot-once command too long for the ADV stops before anything is
# written, and an older loader file stays.
cp "$dir/mevrodi.sys" "$KIT_SCRATCH/loader-before"
chattr -i "$dir/mevrodi.sys"
cp "$dir/mevrodi.sys" "$dir/quintaro.sys"
chattr +i "$dir/mevrodi.sys"
snapshot "$DEV" "$KIT_SCRATCH/start-before" 512
long=$(printf '%0300d' 0)
run_quintaro 1 -i --once "$long" "$dir"
err_has "quintaro: not enough space for boot-once command"
same_bytes "$KIT_SCRATCH/loader-before" "$dir/mevrodi.sys" "loader file after a refused install"
snapshot "$DEV" "$KIT_SCRATCH/start-now" 512
same_bytes "$KIT_SCRATCH/start-before" "$KIT_SCRATCH/start-now" "device start after a refused install"
[ -e "$dir/quintaro.sys" ] || die "quintaro.sys removed by a refused install"
lsattr "$dir/mevrodi.sys" | cut -d' ' -f1 | grep -q i || die "loader lost its immutable flag"

# A symbolic link under the loader's name is not followed: the install
# stops at the open, and the file the link points to keeps its contents
# and its mode. (The directory is given with a trailing "/", which the
# path in the message must not double.)
chattr -i "$dir/mevrodi.sys"
rm "$dir/mevrodi.sys"
echo precious >"$MNT/precious"
chmod 0640 "$MNT/precious"
ln -s ../precious "$dir/mevrodi.sys"
snapshot "$DEV" "$KIT_SCRATCH/start-before" 512
run_quintaro 1 -i "$dir/"
err_has "$dir/mevrodi.sys: Too many levels of symbolic links"
[ "$(cat "$MNT/precious")" = precious ] || die "the link's target was written"
[ "$(stat -c %a "$MNT/precious")" = 640 ] || die "the link's target changed its mode"
snapshot "$DEV" "$KIT_SCRATCH/start-now" 512
same_bytes "$KIT_SCRATCH/start-before" "$KIT_SCRATCH/start-now" "device start after a refused link"

done_fs
e2fsck -fn "$KIT_SCRATCH/ext4.img" >"$KIT_SCRATCH/fsck" 2>&1 || { cat "$KIT_SCRATCH/fsck"; die "e2fsck found errors"; }
