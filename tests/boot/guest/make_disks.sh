# Host side, before the install boot: whole-disk images, each file system
# starting at sector 0.
truncate -s 32M ext2.img && mkfs.ext2 -q -F ext2.img
truncate -s 32M ext4.img && mkfs.ext4 -q -F ext4.img
truncate -s 128M btrfs.img && mkfs.btrfs -q -f btrfs.img >/dev/null
truncate -s 32M fat.img && mkfs.vfat -F 16 fat.img >/dev/null
# A 1440 KiB floppy, booted as drive A: through the BIOS's CHS services.
truncate -s 1440K floppy.img && mkfs.vfat -F 12 floppy.img >/dev/null
# Small blocks and few of them: the guest fills it with one-block files and
# removes every other one, so the loader file lands in many pieces.
truncate -s 4M frag.img && mkfs.ext2 -q -F -b 1024 -N 4096 frag.img
# A partitioned disk: one active partition from sector 2048 (formatted in
# the guest) and a minimal master boot record that starts it.
truncate -s 40M part.img
printf 'label: dos\n2048,,83,*\n' | sfdisk -q part.img
chain=$KIT_BUILD_DIR/tests/boot/chain.bin
[ "$(stat -c %s "$chain")" = 446 ] || { echo "missing $chain"; exit 1; }
dd if="$chain" of=part.img bs=446 count=1 conv=notrunc 2>/dev/null
