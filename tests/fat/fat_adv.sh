# ADV-only edits on FAT change nothing but the loader file's last 1024
# bytes, and the file is protected again afterwards.
. "$KIT_FILES/install_lib.sh"

DEV=$(losetup -f --show "$KIT_DRIVE2") || die "losetup failed"
MNT="$KIT_SCRATCH/mnt"
mkdir -p "$MNT"
mount -t vfat -o iocharset=iso8859-1,showexec "$DEV" "$MNT" || die "mount failed"
dir="$MNT/boot/loader"
[ -f "$dir/mevrodi.sys" ] || die "no installation from fat_install"
snapshot "$DEV" "$KIT_SCRATCH/before"
head_bytes "$dir/mevrodi.sys" 36864 "$KIT_SCRATCH/image-before"

# edit EXPECTATIONS... -- ARGS...
edit() {
    expect=""
    while [ "$1" != -- ]; do expect="$expect $1"; shift; done
    shift
    run_quintaro 0 "$@" "$dir"
    [ "$(stat -c %s "$dir/mevrodi.sys")" = 37888 ] || die "size changed by $*"
    head_bytes "$dir/mevrodi.sys" 36864 "$KIT_SCRATCH/image-now"
    same_bytes "$KIT_SCRATCH/image-before" "$KIT_SCRATCH/image-now" "loader image by $*"
    # The before snapshot also proves the boot sector untouched.
    eval check fat --device "$DEV" --file "$dir/mevrodi.sys" --before "$KIT_SCRATCH/before" \
        --subdir /boot/loader --protected $expect
}

edit --once "'next boot'" --menu saved -- --once "next boot"
edit --no-once --menu saved -- --clear-once
edit --no-once --menu other -- --menu-save=other
edit --no-once --no-menu -- --reset-adv
edit --once x --no-menu -- -o x

umount "$MNT"
losetup -d "$DEV"
