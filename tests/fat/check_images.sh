# Host side, after the boot: every FAT drive that was installed to is clean.
for img in fat12.img fat16.img fat32.img; do
    fsck.vfat -n "$img" >fsck.out 2>&1 || { cat fsck.out; echo "fsck.vfat -n $img found errors"; exit 1; }
done
