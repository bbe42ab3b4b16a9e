# A FAT file system made in a file and then copied into a partition (how
# disk images are built) says 0 in its hidden sectors: quintaro -i makes
# the field the partition's start and says so (on FAT32 in the backup boot
# sector too), quintaro-status finds it right, and a second run has
# nothing to mend. The rest of the parameter block stays.
for bits in 16 32; do
    disk=$KIT_SCRATCH/disk$bits.img
    part=$KIT_SCRATCH/part$bits.img
    truncate -s 48M "$disk"
    echo 'start=2048, type=c' | sfdisk -q "$disk" || die "sfdisk failed"
    truncate -s $((48 * 1024 * 1024 - 2048 * 512)) "$part"
    mkfs.fat -F $bits "$part" >/dev/null || die "mkfs.fat -F $bits failed"
    [ "$(od -An -t u4 -j 28 -N 4 "$part" | tr -d ' ')" = 0 ] || die "FAT$bits: mkfs.fat wrote hidden sectors"
    dd if="$part" of="$disk" bs=512 seek=2048 conv=notrunc status=none
    LOOP=$(losetup -f -P --show "$disk") || die "losetup failed"
    [ -b "${LOOP}p1" ] || { losetup -d "$LOOP"; die "no ${LOOP}p1"; }
    MNT=$KIT_SCRATCH/mnt-hidden$bits
    mkdir -p "$MNT"
    mount_fat "${LOOP}p1" "$MNT" || { losetup -d "$LOOP"; die "mount failed"; }
    dd if="${LOOP}p1" of="$KIT_SCRATCH/before" bs=512 count=1 status=none
    status=0
    quintaro -i "$MNT" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || status=$?
    [ $status = 0 ] || die "FAT$bits: quintaro -i ended with $status: $(cat "$KIT_SCRATCH/err")"
    grep -qF "the FAT boot sector's partition start (hidden sectors) was 0; set to 2048, where ${LOOP}p1 starts" \
        "$KIT_SCRATCH/err" || die "FAT$bits: no word of the partition start: $(cat "$KIT_SCRATCH/err")"
    [ "$(od -An -t u4 -j 28 -N 4 "${LOOP}p1" | tr -d ' ')" = 2048 ] || die "FAT$bits: hidden sectors not set"
    if [ $bits = 32 ]; then
        [ "$(od -An -t u4 -j $((6 * 512 + 28)) -N 4 "${LOOP}p1" | tr -d ' ')" = 2048 ] ||
            die "FAT32: the backup boot sector's hidden sectors not set"
    fi
    # Bytes 11-27 and 32-89 of the parameter block as they were.
    dd if="${LOOP}p1" of="$KIT_SCRATCH/after" bs=512 count=1 status=none
    changed=$(cmp -l "$KIT_SCRATCH/before" "$KIT_SCRATCH/after" | awk '$1 > 11 && $1 <= 90 && ($1 < 29 || $1 > 32)' | tr '\n' ' ') || true
    [ -z "$changed" ] || die "FAT$bits: the parameter block changed beyond bytes 28-31: $changed"
    quintaro-status "$MNT" >"$KIT_SCRATCH/out" 2>&1 || true
    grep -qx "partition start: 2048 (the device's)" "$KIT_SCRATCH/out" || die "FAT$bits: $(cat "$KIT_SCRATCH/out")"
    quintaro -i "$MNT" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || die "FAT$bits: the second run failed"
    ! grep -q "hidden sectors" "$KIT_SCRATCH/err" || die "FAT$bits: the second run mended again"
    umount "$MNT"
    fsck.fat -n "${LOOP}p1" >"$KIT_SCRATCH/fsck" 2>&1 || { cat "$KIT_SCRATCH/fsck"; losetup -d "$LOOP"; die "FAT$bits: fsck.fat finds errors"; }
    losetup -d "$LOOP"
    rm -f "$disk" "$part"
done
