# After two boots: every ADV holds the menu-save label and no boot-once
# record (the loader's boot-time write), and quintaro can still change it.
. "$KIT_FILES/adv_lib.sh"
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"

expect_menu_only() {
    local got
    got=$(adv_records "$1" "$2")
    [ "$got" = "2 linux" ] || die "$3: ADV records after boot: '$got'"
}

for n in 1 2 4 5 6 7; do
    eval dev=\$KIT_DRIVE$n
    [ $n != 7 ] || dev=${dev}1
    if [ $n = 4 ] || [ $n = 6 ]; then mount_fat "$dev" "$mnt"; else mount "$dev" "$mnt"; fi
    f=$mnt/boot/tk/mevrodi.sys
    expect_menu_only "$f" $(($(stat -c %s "$f") - 1024)) "$dev"
    quintaro --once again "$mnt/boot/tk" || die "$dev: quintaro --once failed"
    umount "$mnt"
done

mount "$KIT_DRIVE3" "$mnt"   # now the default subvolume
expect_menu_only "$KIT_DRIVE3" 64512 btrfs
quintaro --once again "$mnt/boot/tk" || die "btrfs: quintaro --once failed"
umount "$mnt"
