# Host side, after the recording boot: the log rebuilds the disk exactly as
# the guest left it; then the disk as it is after a power cut at each of
# CUTS points between the marks "update" and the log's end (every write
# after the cut lost; the points include each side of every boot-sector
# write) is checked: fsck clean (ext4 after its journal is replayed, as a
# mount would), it boots in QEMU with SeaBIOS to the loader's menu, never a
# checksum error, never a hang. A second guest boot then runs one more
# update on each cut disk, after which quintaro-status finds the new loader.
kind=$(cat files/kind)
CUTS=${KIT_POWERCUT_CUTS:-36}
replay=$KIT_BUILD_DIR/tests/powercut/log_replay
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
for t in "$replay" "$vm"; do [ -x "$t" ] || { echo "missing $t"; exit 1; }; done
case $kind in
ext4) fsck_tools="e2fsck" ;;
fat) fsck_tools="fsck.fat" ;;
btrfs) fsck_tools="btrfs" ;;
esac
for t in $fsck_tools cmp cp dd; do command -v "$t" >/dev/null || { echo "missing tool: $t"; exit 1; }; done

"$replay" log.img list >entries.txt
total=$(wc -l <entries.txt)
update=$(awk '$2 == "mark" && $5 == "update" { print $1; exit }' entries.txt)
[ -n "$update" ] || { echo "the log has no mark 'update'"; exit 1; }
cp --sparse=always base.img whole.img
"$replay" log.img apply whole.img 0 "$total"
cmp -s whole.img fs.img || { echo "replaying the whole log does not rebuild the disk the guest left"; exit 1; }
rm -f whole.img

# Cut points: spread evenly from the mark to the end, and both sides of
# every write that covers sector 0.
{
    awk -v u="$update" -v n="$total" -v c="$CUTS" 'BEGIN { for (j = 0; j < c; j++) print int(u + j * (n - u) / (c - 1)) }'
    awk -v u="$update" '$1 > u && $2 ~ /^write/ && $3 == 0 { print $1; print $1 + 1 }' entries.txt
} | sort -n -u >cuts.txt
count=$(wc -l <cuts.txt)
echo "$kind: $total log entries, $((total - update)) after the mark; $count cut points"

fsck_clean() {
    case $kind in
    ext4)
        cp --sparse=always "$1" fsck.img
        e2fsck -E journal_only -y fsck.img >fsck.out 2>&1 || true
        e2fsck -fn fsck.img >>fsck.out 2>&1 ;;
    fat) fsck.fat -n "$1" >fsck.out 2>&1 ;;
    btrfs) btrfs check "$1" >fsck.out 2>&1 ;;
    esac
}

size=$(stat -c %s base.img)
mib=$((size >> 20))
rm -f cuts.img
truncate -s $((size * count)) cuts.img
cp --sparse=always base.img work.img
done_to=0
j=0
boots=0
new=0
while read -r cut; do
    "$replay" log.img apply work.img "$done_to" "$cut"
    done_to=$cut
    cp --sparse=always work.img cut.img
    fsck_clean cut.img || { cat fsck.out; echo "cut after $cut of $total entries: fsck finds errors"; exit 1; }
    # The menu counts down a second and boots its entry (or the boot-once
    # command boots it at once), whose kernel is a stand-in: the loader
    # then offers its menu again.
    "$vm" cut.img --until "Press a key to return to the menu" --timeout 30 >serial.txt 2>&1 ||
        { cat serial.txt; echo "cut after $cut of $total entries: the loader did not reach an entry within 30 s"; exit 1; }
    if grep -q -e "Checksum error" -e "No loader" -e "Bad extents" serial.txt ||
        ! grep -q -e "^Booting Old" -e "^Booting New" serial.txt; then
        cat serial.txt; echo "cut after $cut of $total entries: the loader did not start whole"; exit 1
    fi
    boots=$((boots + 1))
    grep -q "^menu-save: new" serial.txt && new=$((new + 1))
    # The boot may have written the ADV (a boot-once is used up): pack the
    # disk as the cut left it.
    dd if=work.img of=cuts.img bs=1M seek=$((j * mib)) conv=sparse,notrunc status=none
    j=$((j + 1))
done <cuts.txt
rm -f work.img cut.img fsck.img
echo "$kind: $count cuts, fsck clean and booted to the menu: $boots ($((boots - new)) with the old label, $new with the new)"

echo "$count" >files/count
echo "$size" >files/size
"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
    --program "$KIT_BUILD_DIR/installer/quintaro-status" \
    --file files/kind --file files/count --file files/size \
    --drive cuts.img --timeout 600 "$KIT_SOURCE_DIR/again.sh" >again.out 2>&1 ||
    { cat again.out; echo "one more run on the cut disks failed"; exit 1; }
cat again.out
rm -f cuts.img
