# On FAT an ADV-only change rewrites the loader file's tail only, leaves the
# boot sector alone, and protects the file again (read-only; the host check
# looks for the hidden and system bits in the directory entry).
drive=$KIT_DRIVE3
mkdir -p mnt
mount_fat "$drive" mnt
mkdir mnt/boot
cp "$KIT_FILES/loader.sys" mnt/boot/mevrodi.sys
chmod 0444 mnt/boot/mevrodi.sys
sync
dd if="$drive" of=boot-before bs=512 count=1 iflag=direct 2>/dev/null
quintaro --once='fat once' mnt/boot >out.txt 2>&1 || { cat out.txt; die "quintaro failed"; }
dd if="$drive" of=boot-after bs=512 count=1 iflag=direct 2>/dev/null
cmp boot-before boot-after || die "boot sector changed"
mode=$(stat -c %a mnt/boot/mevrodi.sys)
case $mode in *[2367]*) die "loader file is writable again: mode $mode" ;; esac
umount mnt

mount_fat "$drive" mnt
cmp mnt/boot/mevrodi.sys "$KIT_FILES/expected-loader.sys" || die "loader file bytes differ"
umount mnt
