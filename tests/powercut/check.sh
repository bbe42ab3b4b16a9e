# Host side, after the recording boot: the log rebuilds the disk exactly as
# the guest left it, and the update's writes are ordered by flushes as the
# installer promises. Then the disk as it is after a power cut at each cut
# point between the mark "update" and the log's end (every write after the
# cut lost; CUTS points spread evenly, each side of every boot-sector write,
# and each multi-sector write of the loader torn in the middle) is checked:
# fsck clean (ext4 after its journal is replayed, as a mount would), it
# boots in QEMU with SeaBIOS to the loader's menu with the old or the new
# loader, never a hang, never a checksum error (apart from a btrfs loader
# area that the cut left half written, which must be refused whole). A
# second guest boot then runs one more update on each cut disk, after which
# quintaro-status finds the new loader.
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
# of every write that covers sector 0; and torn in the middle, each write
# of the loader itself: on btrfs the writes into the loader area and the ADV
# in front of the superblock, elsewhere the writes into the sectors of the
# loader file that the final boot sector names. (Where in a write the tear
# falls matters less than that the write is torn: one point per write.)
pointer=$(od -An -t u4 -j 282 -N 4 fs.img | tr -d ' ')
if [ "$kind" = btrfs ]; then first=1 last=128; else first=$pointer last=$((pointer + 74)); fi
{
    awk -v u="$update" -v n="$total" -v c="$CUTS" 'BEGIN { for (j = 0; j < c; j++) print int(u + j * (n - u) / (c - 1)), 0 }'
    awk -v u="$update" '$1 > u && $2 ~ /^write/ && $3 == 0 { print $1, 0; print $1 + 1, 0 }' entries.txt
    awk -v u="$update" -v f="$first" -v l="$last" '$1 > u && $2 ~ /^write/ && $4 >= 2 && $3 < l && $3 + $4 > f {
        print $1, int($4 / 2) }' entries.txt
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

# The order of the update's writes: a disk's cache may write what it holds
# in any order, so only a flush orders them. The boot-sector write is the
# update's last write of sector 0 (on btrfs the loader-area write covers it
# too); every write of the new loader before it (on btrfs the loader area
# and the ADV, elsewhere the sectors of the file that the final boot sector
# names) comes before a flush that comes before it, and it is flushed
# before any write outside its page (4 KiB, the device's page cache writes
# it whole), such as the rename.
done_mark=$(awk '$2 == "mark" && $5 == "done" { print $1; exit }' entries.txt)
[ -n "$done_mark" ] || { echo "the log has no mark 'done'"; exit 1; }
boot=$(awk -v u="$update" -v d="$done_mark" '$1 > u && $1 < d && $2 ~ /^write/ && $3 == 0 { b = $1 } END { print b }' entries.txt)
[ -n "$boot" ] || { echo "the log has no boot-sector write between the marks"; exit 1; }
awk -v u="$update" -v b="$boot" -v f="$first" -v l="$last" '
    $1 <= u { next }
    $2 ~ /flush/ { flushed = $1; pending = 0 }
    $1 < b && $2 ~ /^write/ && $3 < l && $3 + $4 > f { loader = $1 }
    $1 == b { if (loader != "" && loader >= flushed) bad = bad " the loader write " loader " is not flushed before it;"; pending = 1; next }
    $1 > b && pending && $2 ~ /^write/ && $3 >= 8 { bad = bad " the write " $1 " follows it before a flush;"; pending = 0 }
    END { if (bad != "") { print "the boot-sector write " b ":" bad; exit 1 } }' entries.txt ||
    { echo "the update writes out of order"; exit 1; }

size=$(stat -c %s base.img)
mib=$((size >> 20))
rm -f cuts.img
truncate -s $((size * count)) cuts.img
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

# Checks the disk IMAGE a cut left (AT says where the cut fell; MIXED is 1
# when the btrfs loader area may be half written), then packs it as disk j
# of cuts.img for the run in the guest. Ends the test on a failure.
judge_cut() {
    local image=$1 at=$2 mixed=$3
    cp --sparse=always "$image" cut.img
    fsck_clean cut.img || { cat fsck.out; echo "$at: fsck finds errors"; exit 1; }
    # The menu counts down a second and boots its entry (or the boot-once
    # command boots it at once), whose kernel is a stand-in: the loader
    # then offers its menu again.
    "$vm" cut.img --until "Press a key" --timeout 30 >serial.txt 2>&1 ||
        { cat serial.txt; echo "$at: the loader did not reach an entry within 30 s"; exit 1; }
    if [ "$mixed" = 1 ] && grep -q "Checksum error" serial.txt; then
        # The area in place, half old and half new: refused whole.
        refused=$((refused + 1))
        echo "$j" >>files/half-written
    elif grep -q -e "Checksum error" -e "No loader" -e "Bad extents" serial.txt ||
        ! grep -q -e "Booting Old" -e "Booting New" serial.txt; then
        cat serial.txt; echo "$at: the loader did not start whole"; exit 1
    else
        grep -q "^menu-save: new" serial.txt && new=$((new + 1))
    fi
    boots=$((boots + 1))
    # The boot may have written the ADV (a boot-once is used up): pack the
    # disk as the cut left it.
    dd if="$image" of=cuts.img bs=1M seek=$((j * mib)) conv=sparse,notrunc status=none
    j=$((j + 1))
}

cp --sparse=always base.img work.img
done_to=0
while read -r cut part; do
    "$replay" log.img apply work.img "$done_to" "$cut" "$part"
    done_to=$cut
    at="cut after $cut of $total entries"
    [ "$part" = 0 ] || at="$at and $part sectors of the next"
    mixed=0
    if [ "$part" = 0 ] && [ "$cut" -gt "$area_first" ] && [ "$cut" -le "$area_last" ]; then mixed=1; fi
    if [ "$part" != 0 ] && [ "$cut" -ge "$area_first" ] && [ "$cut" -le "$area_last" ]; then mixed=1; fi
    judge_cut work.img "$at" $mixed
done <cuts.txt
rm -f work.img cut.img fsck.img
echo "$kind: $count cuts, fsck clean; $boots boots: $((boots - new - refused)) reached an entry with the old label, $new with the new, $refused refused a half-written loader area"

echo "$count" >files/count
echo "$size" >files/size
"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
    --program "$KIT_BUILD_DIR/installer/quintaro-status" \
    --file files/kind --file files/count --file files/size --file files/half-written \
    --drive cuts.img --timeout 600 --verbose "$KIT_SOURCE_DIR/again.sh" >again.out 2>&1 ||
    { cat again.out; echo "one more run on the cut disks failed"; exit 1; }
# The case's own lines, without the guest's console.
sed -n -e "s/^    \(disk [0-9]*: .*\)/\1/p" -e "s/^    \($kind: .*\)/\1/p" again.out
rm -f cuts.img
