# Records, through Linux's dm-log-writes target, every write and flush that
# reaches the disk while quintaro-efi replaces the EFI loader, in its
# directory and at the removable-media path, over an earlier one. The mark
# "update" is before the run, "done" right after it exits, before any sync:
# a power cut after the run must find the new loader on the disk.
export DM_DISABLE_UDEV=1
command -v dmsetup >/dev/null || die "missing tool: dmsetup"
sectors=$(blockdev --getsz "$KIT_DRIVE1")
dmsetup create kitlog --table "0 $sectors log-writes $KIT_DRIVE1 $KIT_DRIVE2" || die "dmsetup create failed (dm_log_writes loaded?)"
dev=/dev/mapper/kitlog
[ -b $dev ] || die "no $dev"
mkdir -p mnt
mount_fat $dev mnt
mkdir -p mnt/EFI/tarvoken
quintaro-efi --removable --image "$KIT_FILES/old.efi" mnt/EFI/tarvoken
umount mnt
mount_fat $dev mnt
sync
dd if=/dev/null of=$dev conv=fsync,notrunc 2>/dev/null
dmsetup message kitlog 0 mark update
quintaro-efi --removable --image "$KIT_FILES/new.efi" mnt/EFI/tarvoken
dmsetup message kitlog 0 mark done
umount mnt
dmsetup remove kitlog
