# quintaro -i on ext2, ext3, ext4 (4096- and 1024-byte blocks), with the
# directory named in each of its forms: the file system's root with a
# trailing "/", a path through a symbolic link, a subdirectory, and a
# subdirectory with a trailing "/".
. "$KIT_FILES/install_lib.sh"

# one_install NAME MKFS DIR-FORM
one_install() {
    name=$1 mkfs=$2 form=$3
    new_fs "$name" 32M $mkfs
    case $form in
    root) dir="$MNT/" subdir=/ ;;
    link) mkdir -p "$MNT/boot/real"; ln -s "$MNT/boot/real" "$KIT_SCRATCH/link-$name"
          dir="$KIT_SCRATCH/link-$name" subdir=/boot/real ;;
    sub) mkdir -p "$MNT/boot/loader"; dir="$MNT/boot/loader" subdir=/boot/loader ;;
    sub-slash) mkdir -p "$MNT/boot"; dir="$MNT/boot/" subdir=/boot ;;
    esac
    target=$(cd "$dir" && pwd -P)
    snapshot "$DEV" "$KIT_SCRATCH/before-$name"

    run_quintaro 0 -i "$dir"
    err_has "$dir is device $DEV"
    err_has "$GEOMETRY_WARNING"
    [ -f "$target/mevrodi.sys" ] || die "$name: no mevrodi.sys in $target"
    [ ! -e "$target/quintaro.sys" ] || die "$name: quintaro.sys present"
    [ "$(stat -c %s "$target/mevrodi.sys")" = 37888 ] || die "$name: wrong loader size"
    check ext --device "$DEV" --file "$target/mevrodi.sys" --before "$KIT_SCRATCH/before-$name" \
        --subdir "$subdir" --geometry 64,32,0 --protected --no-once --no-menu

    done_fs
    e2fsck -fn "$KIT_SCRATCH/$name.img" >"$KIT_SCRATCH/fsck" 2>&1 || { cat "$KIT_SCRATCH/fsck"; die "$name: e2fsck found errors"; }
}

one_install ext2 "mkfs.ext2 -q -F" root
one_install ext3 "mkfs.ext3 -q -F" link
one_install ext4 "mkfs.ext4 -q -F -b 4096" sub
one_install ext4k "mkfs.ext4 -q -F -b 1024" sub-slash

# On a partition: sector numbers count from the partition's start, and the
# hidden-sector field holds that start.
truncate -s 48M "$KIT_SCRATCH/disk.img"
echo 'start=2048, type=83' | sfdisk -q "$KIT_SCRATCH/disk.img" >/dev/null
DISK=$(losetup -f --show -P "$KIT_SCRATCH/disk.img") || die "losetup -P failed"
DEV=${DISK}p1
for i in 1 2 3 4 5 6 7 8 9 10; do [ -b "$DEV" ] && break; sleep 0.2; done
[ -b "$DEV" ] || die "no partition device $DEV"
mkfs.ext4 -q -F "$DEV" >/dev/null 2>&1 || die "mkfs.ext4 $DEV failed"
MNT="$KIT_SCRATCH/mnt-part"
mkdir -p "$MNT/"
mount "$DEV" "$MNT" || die "mount $DEV failed"
mkdir -p "$MNT/boot"
snapshot "$DEV" "$KIT_SCRATCH/before-part"
run_quintaro 0 -i "$MNT/boot"
err_has "$MNT/boot is device $DEV"
check ext --device "$DEV" --file "$MNT/boot/mevrodi.sys" --before "$KIT_SCRATCH/before-part" \
    --subdir /boot --geometry 64,32,2048 --protected
umount "$MNT"
e2fsck -fn "$DEV" >"$KIT_SCRATCH/fsck" 2>&1 || { cat "$KIT_SCRATCH/fsck"; die "partition: e2fsck found errors"; }
losetup -d "$DISK"
