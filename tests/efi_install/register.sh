# Started by UEFI firmware (OVMF): --register makes one firmware boot entry
# through efibootmgr for the file on /dev/vda partition 1, first in
# BootOrder; a second run makes none; quintaro-status finds the entry, and
# no longer once it is deleted. A FAT on a whole disk is refused.
. "$KIT_FILES/efi_lib.sh"
[ -d /sys/firmware/efi ] || die "the guest was not started by UEFI firmware"
[ -e /kit/modules/efivarfs.ko ] || die "the guest has no efivarfs module (its kernel was fetched for another module list: run scripts/guest-fetch)"
mount -t efivarfs efivarfs /sys/firmware/efi/efivars || die "efivarfs cannot be mounted"
mkdir -p "$MNT"
mount_fat /dev/vda1 "$MNT" || die "mounting the ESP failed"
dir=$MNT/EFI/tarvoken
mkdir -p "$dir"
quintaro -i "$dir" >"$KIT_SCRATCH/install.log" 2>&1 || die "quintaro -i: $(cat "$KIT_SCRATCH/install.log")"

run_efi 0 --register --image "$NEW" "$dir"
err_has "$dir is device /dev/vda1"
out_has 'firmware boot entry "TARVOKEN" made for /EFI/tarvoken/tarvokenx64.efi on /dev/vda partition 1'
efibootmgr -v >"$KIT_SCRATCH/list" || die "efibootmgr -v failed"
line=$(grep -F ' TARVOKEN' "$KIT_SCRATCH/list") || die "no TARVOKEN entry: $(cat "$KIT_SCRATCH/list")"
[ "$(wc -l <<<"$line")" = 1 ] || die "more than one TARVOKEN entry: $line"
grep -qF 'HD(1,GPT,' <<<"$line" && grep -qF 'File(\EFI\tarvoken\tarvokenx64.efi)' <<<"$line" ||
    die "the entry leads elsewhere: $line"
number=$(sed -n 's/^Boot\([0-9A-F]\{4\}\)\* TARVOKEN.*/\1/p' <<<"$line")
[ -n "$number" ] || die "no active entry number in: $line"
grep -q "^BootOrder: $number" "$KIT_SCRATCH/list" || die "Boot$number is not first: $(grep BootOrder "$KIT_SCRATCH/list")"

report() { quintaro-status "$@" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || true; OUT=$(cat "$KIT_SCRATCH/out"); }
report "$dir"
out_has "EFI loader: $dir/tarvokenx64.efi, version 2.0-new"
out_has "firmware boot entry: Boot$number \"TARVOKEN\" (active, number 1 in BootOrder)"

run_efi 0 --register --image "$NEW" "$dir"
out_has "firmware boot entry Boot$number \"TARVOKEN\" already starts /EFI/tarvoken/tarvokenx64.efi; no new entry made"
[ "$(efibootmgr | grep -c ' TARVOKEN$')" = 1 ] || die "a second entry: $(efibootmgr)"

# Another directory of the same ESP gets an entry of its own, which is not
# counted for the first.
mkdir -p "$MNT/EFI/second"
run_efi 0 --register --label "TARVOKEN second" --image "$NEW" "$MNT/EFI/second"
report "$dir"
out_has "firmware boot entry: Boot$number \"TARVOKEN\" (active, number 2 in BootOrder)"

efibootmgr -q -b "$number" -B || die "efibootmgr -B failed"
report "$dir"
out_has "firmware boot entry: none starts /EFI/tarvoken/tarvokenx64.efi"

# A FAT file system on a whole disk: no partition for an entry to name, so
# the run is refused before it writes anything.
mkdir -p "$KIT_SCRATCH/whole"
mount_fat /dev/vdb "$KIT_SCRATCH/whole" || die "mounting the whole-disk FAT failed"
run_efi 1 --register --image "$NEW" "$KIT_SCRATCH/whole"
err_has "/dev/vdb is not a partition of a disk (sysfs names no disk and partition number), so no firmware boot entry can name it"
only_names "$KIT_SCRATCH/whole"
