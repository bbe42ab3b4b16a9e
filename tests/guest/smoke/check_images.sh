# Host side, after the guest: the guest's writes are in the image files.
awk 'BEGIN { for (i = 0; i < 32; i++) print "KIT-GUEST-WRITE" }' >pattern   # 512 bytes
dd if=ext4.img bs=512 skip=0 count=1 status=none | cmp - pattern
dd if=btrfs.img bs=512 skip=1 count=1 status=none | cmp - pattern
e2fsck -fn ext4.img >/dev/null
btrfs check btrfs.img >/dev/null 2>&1
fsck.fat -n fat.img >/dev/null
for img in ext4.img btrfs.img fat.img; do
    grep -q "written in the guest" "$img" || { echo "$img lacks the guest's file" >&2; exit 1; }
done
