# Each drive mounts in the guest with the file-system type the statfs magic
# says, and takes a file.
check_mount() {
    dev=$1 type=$2 magic=$3
    mkdir -p "m$type"
    if [ "$type" = vfat ]; then
        mount_fat "$dev" "m$type"
    else
        mount -t "$type" "$dev" "m$type"
    fi
    got=$(stat -f -c %t "m$type")
    [ "$got" = "$magic" ] || die "$dev: statfs type $got, expected $magic"
    echo "written in the guest" >"m$type/guest.txt"
    umount "m$type"
}
check_mount "$KIT_DRIVE1" ext4 ef53
check_mount "$KIT_DRIVE2" btrfs 9123683e
check_mount "$KIT_DRIVE3" vfat 4d44

# The guest's own tools: a loop-backed FAT made and checked in the guest.
truncate -s 16M loop.img
dev=$(losetup -f --show loop.img)
mkfs.fat "$dev" >/dev/null
mkdir m
mount -t vfat "$dev" m
echo data >m/file
umount m
fsck.fat -n "$dev"
losetup -d "$dev"
