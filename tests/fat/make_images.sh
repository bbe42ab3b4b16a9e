# Host side, before the boot: the FAT drives, made with the host's mkfs.
# The refused one carries no type string in its boot sector.
truncate -s 4M fat12.img && mkfs.vfat -F 12 fat12.img >/dev/null
truncate -s 32M fat16.img && mkfs.vfat -F 16 fat16.img >/dev/null
truncate -s 64M fat32.img && mkfs.vfat -F 32 fat32.img >/dev/null
truncate -s 32M notype.img && mkfs.vfat -F 16 notype.img >/dev/null
printf '        ' | dd of=notype.img bs=1 seek=54 conv=notrunc 2>/dev/null
printf '        ' | dd of=notype.img bs=1 seek=82 conv=notrunc 2>/dev/null
bash "$KIT_SOURCE_DIR/../install/guest/setup_files.sh"
