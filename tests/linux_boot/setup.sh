# Host side, before the install boot: the disk for this test (its name
# says which), with the payload's files on it.
. "$KIT_SOURCE_DIR/payload.sh"
kind=$(basename "$KIT_GUEST_WORK")
kind=${kind#linux_}
mkdir -p files
echo "$kind" >files/kind
case $kind in
    ext4_boot) ENTRIES_ROOT=/boot make_payload ;;
    *) make_payload ;;
esac
# kernel-install's own entry: /boot a directory of / (ext4_boot), a
# separate /boot partition (ext4).
case $kind in
    ext4_boot) kernel_install_entry /boot ;;
    ext4) kernel_install_entry "" ;;
esac
case $kind in
    ext2) truncate -s 64M disk.img && mkfs.ext2 -q -F -d root disk.img ;;
    ext4 | ext4_boot) truncate -s 64M disk.img && mkfs.ext4 -q -F -d root disk.img ;;
    ext4_1k) truncate -s 64M disk.img && mkfs.ext4 -q -F -b 1024 -d root disk.img ;;
    btrfs) truncate -s 256M disk.img && mkfs.btrfs -q -f -r root disk.img >/dev/null ;;
    btrfs_subvol)
        # The guest makes the subvolume "system", the default, and copies
        # the payload into it.
        truncate -s 256M disk.img && mkfs.btrfs -q -f disk.img >/dev/null
        truncate -s 32M payload.img && mkfs.ext4 -q -F -d root payload.img ;;
    fat32)
        # The guest copies the payload onto the FAT file system.
        truncate -s 64M disk.img && mkfs.vfat -F 32 disk.img >/dev/null
        truncate -s 32M payload.img && mkfs.ext4 -q -F -d root payload.img ;;
    mbr)
        mbr=$KIT_BUILD_DIR/images/mbr.bin
        [ -f "$mbr" ] || { echo "missing $mbr"; exit 1; }
        truncate -s 80M disk.img
        printf 'label: dos\n2048,,83,*\n' | sfdisk -q disk.img
        dd if="$mbr" of=disk.img bs=440 count=1 conv=notrunc 2>/dev/null
        truncate -s 64M part.img && mkfs.ext4 -q -F -d root part.img
        dd if=part.img of=disk.img bs=1M seek=1 conv=notrunc,sparse 2>/dev/null
        rm part.img ;;
    gpt)
        # The file system in the second partition, which alone has the
        # legacy BIOS bootable attribute.
        gptmbr=$KIT_BUILD_DIR/images/gptmbr.bin
        [ -f "$gptmbr" ] || { echo "missing $gptmbr"; exit 1; }
        truncate -s 80M disk.img
        printf 'label: gpt\nstart=2048, size=2048\nstart=4096, size=131072\n' | sfdisk -q disk.img
        sfdisk -q --part-attrs disk.img 2 LegacyBIOSBootable
        dd if="$gptmbr" of=disk.img bs=440 count=1 conv=notrunc 2>/dev/null
        truncate -s 64M part.img && mkfs.ext4 -q -F -d root part.img
        dd if=part.img of=disk.img bs=1M seek=2 conv=notrunc,sparse 2>/dev/null
        rm part.img ;;
    *) echo "unknown disk kind $kind"; exit 1 ;;
esac
[ -f payload.img ] || truncate -s 1M payload.img
