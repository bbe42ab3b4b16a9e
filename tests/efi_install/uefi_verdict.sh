# Started by UEFI firmware: quintaro-status judges the UEFI boot as the EFI
# loader searches (its own partition, the extended boot loader partition,
# the others) beside the BIOS boot, and its exit status follows the UEFI
# verdict: the entries on the ext4 partitions boot although the ESP holds
# none; a default entry whose kernel is gone does not; without a firmware
# boot entry the firmware does not start it. --firmware bios gives the
# BIOS verdict alone. --register without efibootmgr writes nothing.
. "$KIT_FILES/efi_lib.sh"
[ -d /sys/firmware/efi ] || die "the guest was not started by UEFI firmware"
grep -q " /sys/firmware/efi/efivars " /proc/mounts ||
    mount -t efivarfs efivarfs /sys/firmware/efi/efivars || die "efivarfs cannot be mounted"
mkdir -p "$MNT"
grep -q " $MNT " /proc/mounts || mount_fat /dev/vda1 "$MNT" || die "mounting the ESP failed"
dir=$MNT/EFI/tarvoken
mkdir -p "$dir"
[ -f "$dir/mevrodi.sys" ] || quintaro -i "$dir" >/dev/null 2>&1 || die "quintaro -i failed"
# Without efibootmgr, --register is refused before anything is written.
mkdir -p "$MNT/EFI/nomgr"
status=0
PATH=/nonexistent "$(command -v quintaro-efi)" --register --image "$NEW" "$MNT/EFI/nomgr" \
    >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || status=$?
[ $status = 1 ] || die "--register without efibootmgr ended with $status"
grep -qF "efibootmgr not found in PATH (install Debian's efibootmgr package); nothing installed" \
    "$KIT_SCRATCH/err" || die "no word of efibootmgr: $(cat "$KIT_SCRATCH/err")"
only_names "$MNT/EFI/nomgr"
rmdir "$MNT/EFI/nomgr"

run_efi 0 --register --image "$NEW" "$dir"

# status WANT ARGS...: quintaro-status must end with WANT.
status() {
    local want=$1 got=0
    shift
    quintaro-status "$@" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || got=$?
    OUT=$(cat "$KIT_SCRATCH/out")
    [ "$got" = "$want" ] || die "quintaro-status $* ended with $got, not $want: $OUT $(cat "$KIT_SCRATCH/err")"
}
last_is() { [ "$(tail -n 1 "$KIT_SCRATCH/out")" = "$1" ] || die "last line not \"$1\": $OUT"; }

status 0 "$dir"
out_has "UEFI volume 1: partition 1, started from (/dev/vda1, fat32)"
out_has "UEFI volume 2: partition 3, extended boot loader partition (/dev/vda3, ext4, 1 entries in /loader/entries)"
out_has "UEFI volume 3: partition 2 (/dev/vda2, ext4, 1 entries in /boot/loader/entries)"
out_has "UEFI ADV: the loader file's"
out_has 'UEFI entry 1: debian "Debian" on volume 3 (default)'
out_has 'UEFI entry 2: xb "XBOOTLDR" on volume 2'
out_has "UEFI note: xb on volume 3: not shown, an earlier volume has it"
out_has "BIOS: will not boot: no boot entries"
last_is "UEFI: boots"
status 0 --json "$dir"
out_has '"boots":true,"verdict":"UEFI: boots","bios_verdict":{"boots":false,"verdict":"will not boot: no boot entries"},"uefi":{"machine_uses":true,'
out_has '"entry_volumes":[3,2],"boots":true,"verdict":"boots"}'

status 1 --firmware bios "$dir"
last_is "will not boot: no boot entries"
! grep -q "^UEFI" "$KIT_SCRATCH/out" || die "UEFI lines under --firmware bios: $OUT"

# The default entry's kernel removed from the ext4 partition.
mkdir -p "$KIT_SCRATCH/root"
mount /dev/vda2 "$KIT_SCRATCH/root" || die "mounting partition 2 failed"
rm "$KIT_SCRATCH/root/boot/vmlinuz"
umount "$KIT_SCRATCH/root"
status 1 "$dir"
out_has 'UEFI entry 1: debian "Debian" on volume 3 (default): kernel /boot/vmlinuz: no such file or directory'
last_is "UEFI: will not boot: default entry's kernel is missing (debian: /boot/vmlinuz)"

# No firmware boot entry starts it.
number=$(efibootmgr | sed -n 's/^Boot\([0-9A-F]\{4\}\)\* TARVOKEN$/\1/p')
[ -n "$number" ] || die "no TARVOKEN entry: $(efibootmgr)"
efibootmgr -q -b "$number" -B || die "efibootmgr -B failed"
status 1 "$dir"
last_is "UEFI: will not boot: no firmware boot entry starts /EFI/tarvoken/tarvokenx64.efi, run quintaro-efi --register $dir"

# A BIOS installation on the ext4 partition: no EFI loader can be there,
# and its path is no firmware boot entry's.
mount /dev/vda2 "$KIT_SCRATCH/root" || die "mounting partition 2 failed"
quintaro -i "$KIT_SCRATCH/root/boot/loader" >/dev/null 2>&1 || { umount "$KIT_SCRATCH/root"; die "quintaro -i on ext4 failed"; }
status 1 "$KIT_SCRATCH/root/boot/loader"
umount "$KIT_SCRATCH/root"
out_has "firmware boot entry: cannot tell ($KIT_SCRATCH/root/boot/loader is not on the EFI system partition, which is FAT)"
last_is "UEFI: will not boot: $KIT_SCRATCH/root/boot/loader is not on a FAT file system: the firmware starts the EFI loader from the EFI system partition; run quintaro-status on its directory there"
