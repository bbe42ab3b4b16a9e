# Host side, before the boot: ext4 and btrfs images holding the payload
# (installed in the guest, then read on the host), a FAT16 image with the
# payload below /boot (installed and read in the guest), and the case
# library for the guest.
. "$KIT_SOURCE_DIR/payload.sh"
make_status_payload root
truncate -s 16M ext4.img && mkfs.ext4 -q -F -d root ext4.img
truncate -s 128M btrfs.img && mkfs.btrfs -q -f --rootdir root btrfs.img >/dev/null
make_status_payload rootfat /boot
truncate -s 16M fat.img && mkfs.fat -F 16 fat.img >/dev/null
mcopy -s -i fat.img rootfat/boot ::/
mkdir -p files
cp "$KIT_SOURCE_DIR/status_lib.sh" files/
