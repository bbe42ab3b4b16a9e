# In the guest: quintaro -i with a boot-once command into /boot/tk of the
# ext4 disk (drive 1) and the btrfs disk (drive 2); quintaro-status then
# reads each on its read-write mount and finds that it boots. The host
# reads them further.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
for dev in "$KIT_DRIVE1" "$KIT_DRIVE2"; do
    mount "$dev" "$mnt"
    quintaro -i --once "rescue single" "$mnt/boot/tk" 2>"$KIT_SCRATCH/err" || { cat "$KIT_SCRATCH/err"; die "quintaro -i on $dev"; }
    set +e
    quintaro-status "$mnt/boot/tk" >"$KIT_SCRATCH/out" 2>&1
    rc=$?
    set -e
    [ "$rc" = 0 ] && [ "$(tail -n 1 "$KIT_SCRATCH/out")" = boots ] || { cat "$KIT_SCRATCH/out"; die "$dev: status $rc"; }
    grep -qxF "device: $dev" "$KIT_SCRATCH/out" || { cat "$KIT_SCRATCH/out"; die "$dev: not the device"; }
    umount "$mnt"
done
