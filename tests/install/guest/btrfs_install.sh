# quintaro -i and -U on btrfs: the loader in device sectors 1-72, the ADV
# in 126-127, no file in the directory, nothing else of the first 64 KiB
# changed.
. "$KIT_FILES/install_lib.sh"

new_fs btrfs 128M mkfs.btrfs -q -f
dir="$MNT/boot"
mkdir -p "$dir"
snapshot "$DEV" "$KIT_SCRATCH/before"

run_quintaro 0 -i --once "boot this" "$dir"
err_has "$dir is device $DEV"
[ -z "$(ls -A "$dir")" ] || die "files in the btrfs install directory"
check btrfs --device "$DEV" --before "$KIT_SCRATCH/before" --subdir /boot --geometry 64,32,0 \
    --once "boot this" --no-menu

run_quintaro 0 -U -M "a label" "$dir"
check btrfs --device "$DEV" --before "$KIT_SCRATCH/before" --subdir /boot --geometry 64,32,0 \
    --once "boot this" --menu "a label"

done_fs
btrfs check "$KIT_SCRATCH/btrfs.img" >"$KIT_SCRATCH/fsck" 2>&1 || { cat "$KIT_SCRATCH/fsck"; die "btrfs check found errors"; }
