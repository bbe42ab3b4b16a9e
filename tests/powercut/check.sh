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

# Cut points, "ENTRY TORN": the disk holds the log's entries before ENTRY
# and, when TORN is not 0, the first TORN sectors of ENTRY (a multi-sector
# write the cut tore). Spread evenly from the mark to the end; both sides
# of every write that covers sector 0; and torn at a quarter, a half and
# three quarters, each write of the loader itself: on btrfs the writes into
# the loader area in front of the superblock, elsewhere the writes into the
# sectors of the loader file that the final boot sector names.
pointer=$(od -An -t u4 -j 282 -N 4 fs.img | tr -d ' ')
if [ "$kind" = btrfs ]; then first=1 last=128; else first=$pointer last=$((pointer + 74)); fi
{
    awk -v u="$update" -v n="$total" -v c="$CUTS" 'BEGIN { for (j = 0; j < c; j++) print int(u + j * (n - u) / (c - 1)), 0 }'
    awk -v u="$update" '$1 > u && $2 ~ /^write/ && $3 == 0 { print $1, 0; print $1 + 1, 0 }' entries.txt
    awk -v u="$update" -v f="$first" -v l="$last" '$1 > u && $2 ~ /^write/ && $4 >= 4 && $3 < l && $3 + $4 > f {
        print $1, int($4 / 4); print $1, int($4 / 2); print $1, int(3 * $4 / 4) }' entries.txt
} | sort -n -k1,1 -k2,2 -u >cuts.txt
count=$(wc -l <cuts.txt)
torn=$(awk '$2 > 0' cuts.txt | wc -l)
echo "$kind: $total log entries, $((total - update)) after the mark; $count cut points ($torn in a torn write of the loader)"

fsck_clean() {
    case $kind in
    ext4)
        cp --sparse=always "$1" fsck.img
        e2fsck -E journal_only -y fsck.img >fsck.out 2>&1 || true
        e2fsck -fn fsck.img >>fsck.out 2>&1 ;;
    fat)
        # A cut while mounted always leaves the dirty bit. FAT orders nothing
        # within one flush, so a cut inside the temporary file's fsync can
        # leave its directory entry, its chain, its clusters and the two FAT
        # copies out of step (the next run removes the file; the guest checks
        # the disk after it). Anything else fsck.fat says is an error.
        fsck.fat -n "$1" >fsck.out 2>&1 && return 0
        ! awk '/^\/boot\/mevrodi\.tmp$/ || /^FATs differ but appear to be intact/ { tmp = 1; next }
               /^  / && tmp { next } { tmp = 0; print }' fsck.out |
            grep -v -e '^fsck.fat ' -e '^Dirty bit is set' -e 'Automatically removing dirty bit' \
                -e '^Leaving filesystem unchanged' -e '^$' -e ': [0-9]* files, [0-9]*/[0-9]* clusters$' \
                -e '^Reclaimed [0-9]* unused clusters' |
            grep -q . ;;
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
refused=0
: >files/half-written
# On btrfs the loader area is rewritten in place: from just after the
# update's first write into it to its last, the disk may hold a mix of the
# old and the new loader, which the boot must refuse whole.
area=$(awk -v u="$update" '$1 > u && $2 ~ /^write/ && $3 < 73 && $3 + $4 > 1 { if (f == "") f = $1; l = $1 } END { print f, l }' entries.txt)
read -r area_first area_last <<<"${area:-0 0}"
[ "$kind" = btrfs ] || area_first=0 area_last=-1
while read -r cut part; do
    "$replay" log.img apply work.img "$done_to" "$cut" "$part"
    done_to=$cut
    at="cut after $cut of $total entries"
    [ "$part" = 0 ] || at="$at and $part sectors of the next"
    cp --sparse=always work.img cut.img
    fsck_clean cut.img || { cat fsck.out; echo "$at: fsck finds errors"; exit 1; }
    # The menu counts down a second and boots its entry (or the boot-once
    # command boots it at once), whose kernel is a stand-in: the loader
    # then offers its menu again.
    "$vm" cut.img --until "Press a key" --timeout 30 >serial.txt 2>&1 ||
        { cat serial.txt; echo "$at: the loader did not reach an entry within 30 s"; exit 1; }
    mixed=0
    if [ "$part" = 0 ] && [ "$cut" -gt "$area_first" ] && [ "$cut" -le "$area_last" ]; then mixed=1; fi
    if [ "$part" != 0 ] && [ "$cut" -ge "$area_first" ] && [ "$cut" -le "$area_last" ]; then mixed=1; fi
    if [ $mixed = 1 ] && grep -q "Checksum error" serial.txt; then
        # The area in place, half old and half new: refused whole.
        refused=$((refused + 1))
        echo "$j" >>files/half-written
    elif grep -q -e "Checksum error" -e "No loader" -e "Bad extents" serial.txt ||
        ! grep -q -e "^Booting Old" -e "^Booting New" serial.txt; then
        cat serial.txt; echo "$at: the loader did not start whole"; exit 1
    else
        grep -q "^menu-save: new" serial.txt && new=$((new + 1))
    fi
    boots=$((boots + 1))
    # The boot may have written the ADV (a boot-once is used up): pack the
    # disk as the cut left it.
    dd if=work.img of=cuts.img bs=1M seek=$((j * mib)) conv=sparse,notrunc status=none
    j=$((j + 1))
done <cuts.txt
rm -f work.img cut.img fsck.img
echo "$kind: $count cuts, fsck clean; $boots boots: $((boots - new - refused)) reached an entry with the old label, $new with the new, $refused refused a half-written loader area"

echo "$count" >files/count
echo "$size" >files/size
"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
    --program "$KIT_BUILD_DIR/installer/quintaro-status" \
    --file files/kind --file files/count --file files/size --file files/half-written \
    --drive cuts.img --timeout 600 "$KIT_SOURCE_DIR/again.sh" >again.out 2>&1 ||
    { cat again.out; echo "one more run on the cut disks failed"; exit 1; }
cat again.out
rm -f cuts.img
