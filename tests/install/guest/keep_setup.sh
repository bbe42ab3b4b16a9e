# Host side, before the first boot: a whole-disk ext4 image, the file
# system starting at sector 0.
truncate -s 32M ext4.img && mkfs.ext4 -q -F ext4.img
