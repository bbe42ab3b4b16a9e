# In the guest (ext4 written while mounted): an entry file written a moment
# ago, before the file system has written it out, is named as not yet on
# the disk; after a sync it is an entry like the others.
img=$KIT_SCRATCH/unwritten.img
truncate -s 16M "$img"
mkfs.ext4 -q -F "$img" || die "mkfs.ext4 failed"
LOOP=$(losetup -f --show "$img") || die "losetup failed"
MNT=$KIT_SCRATCH/unwritten
mkdir -p "$MNT"
mount "$LOOP" "$MNT" || { losetup -d "$LOOP"; die "mount failed"; }
mkdir -p "$MNT/boot/loader" "$MNT/loader/entries"
echo "a kernel" >"$MNT/vmlinuz"
printf 'title Old\nlinux /vmlinuz\n' >"$MNT/loader/entries/old.conf"
quintaro -i "$MNT/boot/loader" >/dev/null 2>&1 || die "quintaro -i failed"
sync
printf 'title New\nsort-key a\nlinux /vmlinuz\n' >"$MNT/loader/entries/new.conf"
quintaro-status "$MNT/boot/loader" >"$KIT_SCRATCH/out" 2>&1 || true
grep -qxF "not shown: /loader/entries/new.conf (not yet on the disk: the file system has not written it out; run sync)" \
    "$KIT_SCRATCH/out" || die "the new entry is not named as not yet on the disk: $(cat "$KIT_SCRATCH/out")"
sync
quintaro-status "$MNT/boot/loader" >"$KIT_SCRATCH/out" 2>&1 || die "after sync: $(cat "$KIT_SCRATCH/out")"
grep -qxF 'entry 1: new "New" (default)' "$KIT_SCRATCH/out" || die "after sync: $(cat "$KIT_SCRATCH/out")"
! grep -q "not yet on the disk" "$KIT_SCRATCH/out" || die "after sync: $(cat "$KIT_SCRATCH/out")"
umount "$MNT"
losetup -d "$LOOP"
