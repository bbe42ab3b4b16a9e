# Host side, after the recording boot: the log rebuilds the disk exactly as
# the guest left it, and the update's writes are ordered by flushes as the
# installer promises. Then the disk as it is after a power cut at each cut
# point between the mark "update" and the log's end (every write after the
# cut lost; CUTS points spread evenly, each side of every boot-sector write,
# and each multi-sector write of the loader torn in the middle) is checked:
# fsck clean (ext4 after its journal is replayed, as a mount would), it
# boots in QEMU with SeaBIOS to the loader's menu with the old or the new
# loader, never a hang, never a checksum error (on btrfs also while the
# loader at sector 1 is rewritten: the boot sector then names the new
# loader in the second slot). A second guest boot then runs one more update
# on each cut disk, after which quintaro-status finds the new loader.
kind=$(cat files/kind)
CUTS=${KIT_POWERCUT_CUTS:-36}
replay=$KIT_BUILD_DIR/tests/powercut/log_replay
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
for t in "$replay" "$vm"; do [ -x "$t" ] || { echo "missing $t"; exit 1; }; done
case $kind in
ext4) fsck_tools="e2fsck" ;;
fat*) fsck_tools="fsck.fat" ;;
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
# of the loader itself: on btrfs the writes into the loader area and the
# ADV in front of the superblock and into the second slot behind it,
# elsewhere the writes into the sectors of the loader file that the final
# boot sector names. (Where in a write the tear falls matters less than
# that the write is torn: one point per write.)
pointer=$(od -An -t u4 -j 282 -N 4 fs.img | tr -d ' ')
# Sectors [first, last) and [first2, last2): on btrfs in front of the
# superblock (sector 128) and the second slot behind it.
first2=0 last2=0
if [ "$kind" = btrfs ]; then first=1 last=128 first2=256 last2=$((256 + 72)); else first=$pointer last=$((pointer + 74)); fi
{
    awk -v u="$update" -v n="$total" -v c="$CUTS" 'BEGIN { for (j = 0; j < c; j++) print int(u + j * (n - u) / (c - 1)), 0 }'
    awk -v u="$update" '$1 > u && $2 ~ /^write/ && $3 == 0 { print $1, 0; print $1 + 1, 0 }' entries.txt
    awk -v u="$update" -v f="$first" -v l="$last" -v f2="$first2" -v l2="$last2" '$1 > u && $2 ~ /^write/ && $4 >= 2 &&
        (($3 < l && $3 + $4 > f) || ($3 < l2 && $3 + $4 > f2)) {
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
    fat*)
        # A cut while mounted always leaves the dirty bit (and on FAT32 a
        # stale free-cluster count; its backup boot sector keeps the file
        # system's own code). FAT orders nothing within one flush, so a cut
        # inside the temporary file's fsync can leave its directory entry,
        # its chain, its clusters and the two FAT copies out of step (the
        # next run removes the file; the guest checks the disk after it).
        # Anything else fsck.fat says is an error.
        fsck.fat -n "$1" >fsck.out 2>&1 && return 0
        [ -z "$(awk -v cut=1 -f "$KIT_SOURCE_DIR/fat_fsck.awk" fsck.out)" ] ;;
    btrfs) btrfs check "$1" >fsck.out 2>&1 ;;
    esac
}

# The order of the update's writes: a disk's cache may write what it holds
# in any order, so only a flush orders them. The writes between two
# flushes form a group. A boot-sector write is a group of writes within
# sector 0's page (4 KiB: the device's page cache writes the page's dirty
# blocks) that covers sector 0, so
# that everything written before it is on the disk before it, and it
# before anything after it, such as the rename or, on btrfs, the rewrite
# of the loader at sector 1 (whose first page holds sector 0 too,
# unchanged). The update's last write of sector 0 is one; on btrfs so is a
# write after the last write into the second slot and before the first
# into sectors 1 to 72, which names the second slot meanwhile.
done_mark=$(awk '$2 == "mark" && $5 == "done" { print $1; exit }' entries.txt)
[ -n "$done_mark" ] || { echo "the log has no mark 'done'"; exit 1; }
awk -v u="$update" -v d="$done_mark" -v kind="$kind" '
    function close_group() {
        if (n && page0 && covers0) boot[++boots] = at
        else if (area == "") area = in_area
        n = 0; in_area = ""; covers0 = 0
    }
    $1 <= u || $1 >= d { next }
    $2 ~ /flush/ { close_group() }
    $2 !~ /^write/ { next }
    { if (++n == 1) { at = $1; page0 = 1 } if ($3 + $4 > 8) page0 = 0; if ($3 == 0) covers0 = 1 }
    $3 == 0 { last0 = $1 }
    $3 < 73 && $3 + $4 > 1 && in_area == "" { in_area = $1 }
    $3 < 328 && $3 + $4 > 256 { slot = $1 }
    END {
        close_group()
        if (last0 == "") { print "the update writes no boot sector"; exit 1 }
        if (!boots || boot[boots] != last0) { print "the last write of sector 0, " last0 ", is not flushed alone"; exit 1 }
        if (kind != "btrfs") exit 0
        for (i = 1; i <= boots; i++) if (boot[i] > slot && boot[i] < area) exit 0
        print "no boot-sector write flushed alone between the second slot (" slot ") and the loader at sector 1 (" area ")"; exit 1
    }' entries.txt || { echo "the update writes out of order"; exit 1; }

size=$(stat -c %s base.img)
mib=$((size >> 20))
rm -f cuts.img
truncate -s $((size * count)) cuts.img
j=0
boots=0
new=0
second=0
: >files/second-slot

# Checks the disk IMAGE a cut left (AT says where the cut fell), then packs
# it as disk j of cuts.img for the run in the guest. Ends the test on a
# failure.
judge_cut() {
    local image=$1 at=$2
    cp --sparse=always "$image" cut.img
    fsck_clean cut.img || { cat fsck.out; echo "$at: fsck finds errors"; exit 1; }
    # The menu counts down a second and boots its entry (or the boot-once
    # command boots it at once), whose kernel is a stand-in that the loader
    # refuses (it would then go on to the next entry).
    "$vm" cut.img --until "is not a Linux kernel" --timeout 30 >serial.txt 2>&1 ||
        { cat serial.txt; echo "$at: the loader did not reach an entry within 30 s"; exit 1; }
    if grep -q -e "Checksum error" -e "No loader" -e "Bad extents" serial.txt ||
        ! grep -q -e "Booting Old" -e "Booting New" serial.txt; then
        cat serial.txt; echo "$at: the loader did not start whole"; exit 1
    fi
    grep -q "^menu-save: new" serial.txt && new=$((new + 1))
    # On btrfs: the boot sector names the second slot.
    if [ "$kind" = btrfs ] && [ "$(od -An -t u4 -j 282 -N 4 cut.img | tr -d ' ')" = 256 ]; then
        second=$((second + 1))
        echo "$j" >>files/second-slot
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
    judge_cut work.img "$at"
done <cuts.txt
rm -f work.img cut.img fsck.img
slot=""
[ "$kind" != btrfs ] || slot=" ($second of them from the second slot)"
echo "$kind: $count cuts, fsck clean; $boots boots, each of a whole loader: $((boots - new)) reached an entry with the old label, $new with the new$slot"

echo "$count" >files/count
echo "$size" >files/size
"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
    --program "$KIT_BUILD_DIR/installer/quintaro-status" \
    --file files/kind --file "$KIT_SOURCE_DIR/fat_fsck.awk" --file files/count --file files/size --file files/second-slot \
    --drive cuts.img --timeout 600 --verbose "$KIT_SOURCE_DIR/again.sh" >again.out 2>&1 ||
    { cat again.out; echo "one more run on the cut disks failed"; exit 1; }
# The case's own lines, without the guest's console.
sed -n -e "s/^    \(disk [0-9]*: .*\)/\1/p" -e "s/^    \($kind: .*\)/\1/p" again.out
rm -f cuts.img
