# quintaro -i on FAT12, FAT16 and FAT32 into the root and into a
# subdirectory; re-install over the protected file; -U after -i. The FAT
# parameter block and the signature stay as the mounted file system left
# them.
. "$KIT_FILES/install_lib.sh"

# The showexec option lets the mode lose its execute bits, so that the
# loader file can show 0444.
mount_opts=iocharset=iso8859-1,showexec

n=0
for name in fat12 fat16 fat32; do
    n=$((n + 1))
    eval drive=\$KIT_DRIVE$n
    DEV=$(losetup -f --show "$drive") || die "losetup $drive failed"
    MNT="$KIT_SCRATCH/mnt-$name"
    mkdir -p "$MNT"
    mount -t vfat -o "$mount_opts" "$DEV" "$MNT" || die "mount $name failed"
    # Compare with the state after mounting: the driver may mark the volume.
    snapshot "$DEV" "$KIT_SCRATCH/before-$name"

    run_quintaro 0 -i "$MNT"
    err_has "$MNT is device $DEV"
    check fat --device "$DEV" --file "$MNT/mevrodi.sys" --before "$KIT_SCRATCH/before-$name" \
        --subdir / --protected --no-once --no-menu
    dd if="$DEV" bs=1 skip=3 count=8 2>/dev/null | grep -qx TARVOKEN || die "$name: no TARVOKEN at 3-10"

    mkdir -p "$MNT/boot/loader"
    run_quintaro 0 -i "$MNT/boot/loader"
    [ "$(stat -c %s "$MNT/boot/loader/mevrodi.sys")" = 37888 ] || die "$name: wrong loader size"
    check fat --device "$DEV" --file "$MNT/boot/loader/mevrodi.sys" --before "$KIT_SCRATCH/before-$name" \
        --subdir /boot/loader --protected

    # Over the protected file, then an update.
    run_quintaro 0 -i --once "again" "$MNT/boot/loader"
    run_quintaro 0 -U -M "saved" "$MNT/boot/loader"
    check fat --device "$DEV" --file "$MNT/boot/loader/mevrodi.sys" --before "$KIT_SCRATCH/before-$name" \
        --subdir /boot/loader --protected --once again --menu saved

    umount "$MNT" || die "umount $name failed"
    losetup -d "$DEV"
done
