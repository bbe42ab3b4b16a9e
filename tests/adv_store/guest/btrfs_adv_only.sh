# An ADV-only change on btrfs writes exactly device bytes 64512-65535, leaves
# a file system that mounts and checks clean, and creates no loader file.
change_and_compare() {  # drive, expected ADV, quintaro options...
    drive=$1 expected=$2
    shift 2
    mkdir -p mnt
    mount -o noatime "$drive" mnt
    mkdir -p mnt/boot
    sync
    dd if="$drive" of=before.bin bs=64K count=16 iflag=direct 2>/dev/null
    quintaro "$@" mnt/boot >out.txt 2>&1 || { cat out.txt; die "quintaro $* failed"; }
    dd if="$drive" of=after.bin bs=64K count=16 iflag=direct 2>/dev/null
    umount mnt

    dd if=before.bin of=before-low bs=512 count=126 2>/dev/null
    dd if=after.bin of=after-low bs=512 count=126 2>/dev/null
    dd if=before.bin of=before-high bs=512 skip=128 2>/dev/null
    dd if=after.bin of=after-high bs=512 skip=128 2>/dev/null
    dd if=after.bin of=after-adv bs=512 skip=126 count=2 2>/dev/null
    cmp before-low after-low || die "bytes below 64512 changed on $drive"
    cmp before-high after-high || die "bytes from 65536 to 1 MiB changed on $drive"
    cmp after-adv "$expected" || die "ADV at 64512 on $drive is not the expected one"

    btrfs check "$drive" >check.txt 2>&1 || { cat check.txt; die "btrfs check failed on $drive"; }
    mount "$drive" mnt
    [ -d mnt/boot ] || die "boot directory gone on $drive"
    [ -z "$(ls -A mnt/boot)" ] || die "files appeared in the boot directory on $drive"
    umount mnt
}

change_and_compare "$KIT_DRIVE1" "$KIT_FILES/expected-installed.adv" --once='btrfs once'
change_and_compare "$KIT_DRIVE2" "$KIT_FILES/expected-fresh.adv" --menu-save='from btrfs'
