# Pairs of ADV-only runs started together on one btrfs device: every run
# exits 0, both copies of the ADV at device byte 64512 stay equal and valid,
# and no change is lost: --once against --menu-save keeps both, two --once
# keep one of the two texts.
. "$KIT_FILES/adv_lib.sh"
truncate -s 128M "$KIT_SCRATCH/btrfs.img"
mkfs.btrfs -q -f "$KIT_SCRATCH/btrfs.img" >/dev/null 2>&1 || die "mkfs.btrfs failed"
dev=$(losetup -f --show "$KIT_SCRATCH/btrfs.img")
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount "$dev" "$mnt"
dir=$mnt/boot
mkdir -p "$dir"

pair() {  # options of the first run, options of the second
    quintaro "$1" "$dir" 2>"$KIT_SCRATCH/e1" & a=$!
    quintaro "$2" "$dir" 2>"$KIT_SCRATCH/e2" & b=$!
    sa=0 sb=0
    wait $a || sa=$?
    wait $b || sb=$?
    [ "$sa $sb" = "0 0" ] || { cat "$KIT_SCRATCH/e1" "$KIT_SCRATCH/e2"; die "$1 / $2: statuses $sa $sb"; }
}

for i in $(seq 20); do
    pair "--once=once$i" "--menu-save=menu$i"
    records=$(adv_records "$dev" 64512)
    grep -qx "1 once$i" <<<"$records" || die "pair $i lost the boot-once command: $records"
    grep -qx "2 menu$i" <<<"$records" || die "pair $i lost the menu-save label: $records"
done
for i in $(seq 20); do
    pair "--once=a$i" "--once=bb$i"
    records=$(adv_records "$dev" 64512)
    grep -qxE "1 (a$i|bb$i)" <<<"$records" || die "once pair $i: $records"
    grep -qx "2 menu20" <<<"$records" || die "once pair $i lost the label: $records"
done
umount "$mnt"
btrfs check "$dev" >"$KIT_SCRATCH/check" 2>&1 || { cat "$KIT_SCRATCH/check"; die "btrfs check failed"; }
losetup -d "$dev"
