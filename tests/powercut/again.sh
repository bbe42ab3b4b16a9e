# In the guest: each disk cut off during the recorded runs (packed one after
# the other in drive 1) gets one more update; quintaro-status then finds the
# new loader booting with the new label and no temporary file left.
kind=$(cat "$KIT_FILES/kind")
count=$(cat "$KIT_FILES/count")
size=$(cat "$KIT_FILES/size")
mkdir -p mnt
i=0
while [ "$i" -lt "$count" ]; do
    dev=$(losetup -f --show -o $((i * size)) --sizelimit "$size" "$KIT_DRIVE1")
    if [ "$kind" = fat ]; then mount_fat "$dev" mnt; else mount "$dev" mnt; fi
    quintaro -U -M new mnt/boot >out 2>&1 || { cat out; die "disk $i: the update failed"; }
    quintaro-status mnt/boot >status 2>&1 || { cat out status; die "disk $i: quintaro-status after the update"; }
    grep -qx "menu-save: new" status || { cat status; die "disk $i: not the new label"; }
    [ ! -e mnt/boot/mevrodi.tmp ] || die "disk $i: a temporary loader file is left"
    grep -q "finished the install that was interrupted" out && echo "disk $i: the update finished an interrupted install"
    umount mnt
    losetup -d "$dev"
    i=$((i + 1))
done
echo "$kind: $count cut disks updated once more, each boots the new loader"
