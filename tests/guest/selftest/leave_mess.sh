# Leaves a loop device, a mount and a file behind.
truncate -s 8M img
dev=$(losetup -f --show img)
mkfs.ext4 -q "$dev"
mkdir m
mount "$dev" m
touch left-behind
