# Records, through Linux's dm-log-writes target, every write and flush that
# reaches the disk while quintaro-efi replaces the EFI loader, in its
# directory and at the removable-media path, over an earlier one. The mark
# "update" is before the run, "done" right after it exits, before any sync:
# a power cut after the run must find the new loader on the disk.
start_write_log
mkdir -p mnt
mount_fat $dev mnt
mkdir -p mnt/EFI/tarvoken
quintaro-efi --removable --image "$KIT_FILES/old.efi" mnt/EFI/tarvoken
umount mnt
mount_fat $dev mnt
mark_flushed_log update
quintaro-efi --removable --image "$KIT_FILES/new.efi" mnt/EFI/tarvoken
dmsetup message kitlog 0 mark done
umount mnt
dmsetup remove kitlog
