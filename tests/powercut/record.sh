# Records, through Linux's dm-log-writes target, every write and flush that
# reaches the disk while a loader is installed, updated (-U with a new
# menu-save label, without -s) and given a boot-once command (an ADV-only
# run). The
# marks "update" and "done" bracket the two runs under test. Drive 1 is
# the file system, drive 2 the log.
kind=$(cat "$KIT_FILES/kind")
start_write_log
mkdir -p mnt
attach() { case $kind in fat*) mount_fat $dev mnt ;; *) mount $dev mnt ;; esac; }
attach
mkdir -p mnt/boot mnt/loader/entries
echo "not a kernel" >mnt/vmlinuz
printf 'timeout 1\n' >mnt/loader/loader.conf
printf 'title Old\nlinux /vmlinuz\n' >mnt/loader/entries/old.conf
printf 'title New\nlinux /vmlinuz\n' >mnt/loader/entries/new.conf
# The old loader reads one sector per BIOS call (-s). On btrfs, whose one
# loader area serves every directory, it is installed for another
# directory, so that its image differs from the new one beyond the first
# sector too and a mix of the two shows.
old=mnt/boot
[ "$kind" = btrfs ] && old=mnt/old && mkdir -p $old
quintaro -i -s -M old $old
# Unmounted once, so that the entries and the installation lie in the file
# system itself (the loader replays no journal), then mounted again for the
# runs under test.
umount mnt
attach
mark_flushed_log update
quintaro -U -M new mnt/boot
quintaro --once new mnt/boot
sync
dmsetup message kitlog 0 mark done
umount mnt
dmsetup remove kitlog
