# Host side, before the recording boot: a blank file system of the kind the
# test's name ends with (powercut_ext4, powercut_fat for FAT16,
# powercut_fat32, powercut_btrfs), the
# copy of it the log is replayed onto, and an empty log device.
kind=${KIT_GUEST_WORK##*_}
case $kind in
ext4) truncate -s 32M fs.img && mkfs.ext4 -q -F fs.img ;;
fat) truncate -s 32M fs.img && mkfs.fat -F 16 fs.img >/dev/null ;;
fat32) truncate -s 64M fs.img && mkfs.fat -F 32 fs.img >/dev/null ;;
btrfs) truncate -s 128M fs.img && mkfs.btrfs -q -f fs.img ;;
*) echo "unknown file-system kind '$kind'"; exit 1 ;;
esac
cp --sparse=always fs.img base.img
truncate -s 64M log.img
mkdir -p files
echo "$kind" >files/kind
