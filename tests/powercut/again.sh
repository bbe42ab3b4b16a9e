# In the guest: each disk cut off during the recorded runs (packed one after
# the other in drive 1) gets one more update; quintaro-status then finds the
# new loader booting with the new label and no temporary file left, and the
# file system checks clean. A btrfs disk whose boot sector the cut left
# naming the second slot is first found booting by quintaro-status, and an
# ADV change puts the loader back at sector 1.
kind=$(cat "$KIT_FILES/kind")
count=$(cat "$KIT_FILES/count")
size=$(cat "$KIT_FILES/size")
export DM_DISABLE_UDEV=1
command -v dmsetup >/dev/null || die "missing tool: dmsetup"
mkdir -p mnt
attach() { case $kind in fat*) mount_fat "$1" mnt ;; *) mount "$1" mnt ;; esac; }
# fsck.fat -n on DEV finds nothing but what a cut while mounted always
# leaves: the dirty bit (the kernel keeps it set until the volume is
# checked), on FAT32 the free-cluster count and the backup boot sector.
# (Not "awk | grep -q": under pipefail the writer's SIGPIPE, once grep has
# seen a line and gone, fails the pipeline and the negation passes it.)
fat_only_dirty() {
    fsck.fat -n "$1" >fsck 2>&1 || [ -z "$(awk -f "$KIT_FILES/fat_fsck.awk" fsck)" ]
}
fsck_clean() {
    case $kind in
    ext4) e2fsck -fn "$1" >fsck 2>&1 ;;
    fat*) fat_only_dirty "$1" ;;
    btrfs) btrfs check "$1" >fsck 2>&1 ;;
    esac
}
repaired=0
back=0
i=0
while [ "$i" -lt "$count" ]; do
    # A linear mapping, not a loop offset: the disk starts at its own
    # sector 0, as it did when it was cut, and has no partition start.
    dmsetup create "cut$i" --table "0 $((size / 512)) linear $KIT_DRIVE1 $((i * size / 512))" ||
        die "dmsetup create cut$i failed"
    dev=/dev/mapper/cut$i
    # FAT orders nothing within one flush: a cut while the temporary file
    # was synced or the replaced one let go can leave the file's entry, its
    # chain and the two FAT copies out of step, or the replaced file's
    # clusters lost (the host's check allows only that). The kernel keeps the
    # dirty bit set, and the system's boot repairs such a volume (fsck.fat -a)
    # before it mounts it; Linux would set it read-only on the first touch.
    if [ "${kind#fat}" != "$kind" ] && ! fat_only_dirty "$dev"; then
        fsck.fat -a "$dev" >fsck 2>&1 || true
        fat_only_dirty "$dev" || { cat fsck; dmsetup remove "cut$i"; die "disk $i: fsck.fat -a leaves errors"; }
        repaired=$((repaired + 1))
    fi
    attach "$dev"
    if grep -qx "$i" "$KIT_FILES/second-slot"; then
        set +e; quintaro-status mnt/boot >status 2>&1; st=$?; set -e
        [ $st = 0 ] && grep -qx "installation: update interrupted; the disk boots the new loader from its second slot; the next quintaro run puts it back at sector 1" status ||
            { cat status; umount mnt; dmsetup remove "cut$i"; die "disk $i: quintaro-status does not find the loader in the second slot booting"; }
        # An ADV change puts the loader back at sector 1 first.
        quintaro --menu-save=new mnt/boot >out 2>&1 && grep -qx "quintaro: finished the update that was interrupted in mnt/boot (the boot sector named the loader's second slot)" out &&
            [ "$(od -An -t u4 -j 282 -N 4 "$dev" | tr -d ' ')" = 1 ] && quintaro-status mnt/boot >status 2>&1 && ! grep -q "^installation:" status ||
            { cat out status; umount mnt; dmsetup remove "cut$i"; die "disk $i: an ADV change does not put the loader back at sector 1"; }
        back=$((back + 1))
    fi
    ok=1
    if ! quintaro -U -M new mnt/boot >out 2>&1; then
        cat out; echo "disk $i: the update failed"; ok=0
    elif ! quintaro-status mnt/boot >status 2>&1 || ! grep -qx "menu-save: new" status; then
        cat out status; echo "disk $i: quintaro-status after the update does not find the new loader booting"; ok=0
    elif [ -e mnt/boot/mevrodi.tmp ]; then
        echo "disk $i: a temporary loader file is left"; ok=0
    fi
    grep -q "finished the install that was interrupted" out && echo "disk $i: the update finished an interrupted install"
    umount mnt
    if [ $ok = 1 ] && ! fsck_clean "$dev"; then
        cat fsck; echo "disk $i: fsck finds errors after the update"; ok=0
    fi
    dmsetup remove "cut$i"
    [ $ok = 1 ] || die "disk $i failed"
    i=$((i + 1))
done
first=""
[ "${kind#fat}" = "$kind" ] || first=" ($repaired repaired by fsck.fat -a first)"
[ "$kind" != btrfs ] || first=" ($back put back from the second slot by an ADV change first)"
echo "$kind: $count cut disks updated once more, each boots the new loader$first"
