# A write to a mounted ext4 or btrfs device succeeds in the guest: sector 0
# (unused by ext4) and sector 1 (the free area at the start of btrfs). The
# host checks the bytes in the images afterwards.
awk 'BEGIN { for (i = 0; i < 32; i++) print "KIT-GUEST-WRITE" }' >pattern   # 512 bytes
write_mounted() {
    dev=$1 type=$2 sector=$3
    mkdir -p "m$type"
    mount -t "$type" "$dev" "m$type"
    dd if=pattern of="$dev" bs=512 seek="$sector" count=1 conv=notrunc,fsync 2>dd.err ||
        die "write to mounted $type device $dev failed: $(cat dd.err)"
    dd if="$dev" of=back bs=512 skip="$sector" count=1 2>/dev/null
    cmp pattern back
    echo >"m$type/after-write"
    umount "m$type"
}
write_mounted "$KIT_DRIVE1" ext4 0
write_mounted "$KIT_DRIVE2" btrfs 1
e2fsck -fn "$KIT_DRIVE1" >/dev/null
btrfs check "$KIT_DRIVE2" >/dev/null 2>&1 || die "btrfs check failed after the write"
