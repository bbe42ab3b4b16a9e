# Host side: one image per file-system kind, made with the host's tools.
truncate -s 64M ext4.img fat.img
truncate -s 128M btrfs.img   # mkfs.btrfs wants at least 114 MiB
mkfs.ext4 -q -F -L kitext4 ext4.img
mkfs.btrfs -q -f -L kitbtrfs btrfs.img
mkfs.fat -n KITFAT fat.img >/dev/null
