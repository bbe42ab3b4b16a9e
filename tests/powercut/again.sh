# In the guest: each disk cut off during the recorded runs (packed one after
# the other in drive 1) gets one more update; quintaro-status then finds the
# new loader booting with the new label and no temporary file left, and the
# file system checks clean.
kind=$(cat "$KIT_FILES/kind")
count=$(cat "$KIT_FILES/count")
size=$(cat "$KIT_FILES/size")
mkdir -p mnt
i=0
while [ "$i" -lt "$count" ]; do
    dev=$(losetup -f --show -o $((i * size)) --sizelimit "$size" "$KIT_DRIVE1")
    if [ "$kind" = fat ]; then mount_fat "$dev" mnt; else mount "$dev" mnt; fi
    if grep -qx "$i" "$KIT_FILES/half-written"; then
        # Judged on a copy at the start of its own device, as the disk was:
        # the loop offset would count as a partition start.
        umount mnt
        dd if="$KIT_DRIVE1" of=half.img bs=1M skip=$((i * size >> 20)) count=$((size >> 20)) 2>/dev/null
        half=$(losetup -f --show half.img)
        mount "$half" mnt
        set +e; quintaro-status mnt/boot >status 2>&1; st=$?; set -e
        umount mnt
        losetup -d "$half"
        rm -f half.img
        [ $st = 1 ] && grep -qx "will not boot: the loader area is half-written (its signature or checksum is wrong), run quintaro -i again" status ||
            { cat status; die "disk $i: quintaro-status does not name the half-written loader area"; }
        mount "$dev" mnt
    fi
    quintaro -U -M new mnt/boot >out 2>&1 || { cat out; die "disk $i: the update failed"; }
    quintaro-status mnt/boot >status 2>&1 || { cat out status; die "disk $i: quintaro-status after the update"; }
    grep -qx "menu-save: new" status || { cat status; die "disk $i: not the new label"; }
    [ ! -e mnt/boot/mevrodi.tmp ] || die "disk $i: a temporary loader file is left"
    grep -q "finished the install that was interrupted" out && echo "disk $i: the update finished an interrupted install"
    umount mnt
    case $kind in
    ext4) e2fsck -fn "$dev" >fsck 2>&1 ;;
    fat)
        # The cut left the dirty bit, which the kernel keeps set on such a
        # volume until it is checked; nothing else may be reported.
        fsck.fat -n "$dev" >fsck 2>&1 ||
            ! grep -v -e '^Cannot initialize conversion' -e '^Using internal CP850' -e '^fsck.fat ' \
                -e '^Dirty bit is set' -e 'Automatically removing dirty bit' -e '^Leaving filesystem unchanged' \
                -e '^$' -e ': [0-9]* files, [0-9]*/[0-9]* clusters$' fsck | grep -q . ;;
    btrfs) btrfs check "$dev" >fsck 2>&1 ;;
    esac || { cat fsck; die "disk $i: fsck finds errors after the update"; }
    losetup -d "$dev"
    i=$((i + 1))
done
echo "$kind: $count cut disks updated once more, each boots the new loader"
