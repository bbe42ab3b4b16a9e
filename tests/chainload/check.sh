# Host side, after the install boot: boots disk.img with disk2.img as the
# second BIOS disk (drive 0x81) and picks entries through the serial port.
#  1. "Second disk" (key 1): the probe in disk2's first sector runs with
#     DL = 0x81, no partition entry (SI = BP = 0), SS:SP = 0000:7C00, and
#     menu-save holds the entry;
#  2. "Second disk partition 2" (key 2): partition 2's probe runs with
#     DS:SI = DS:BP = 0000:07CE, the entry's copy in the first sector's copy
#     at 0000:0600, marked active;
#  3. an empty partition entry, a sector without 0x55AA and a disk the BIOS
#     does not have each say so and come back to the menu, from which
#     partition 2 starts; the entry with a bad target is not in the menu;
#  4. quintaro --once disk: the whole disk starts without a menu;
#  5. the saved default (partition 2) starts when the countdown ends.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
fail() { echo "chainload: $*"; exit 1; }
die() { fail "$*"; }

boot() {
    local n=$1
    shift
    if ! "$vm" disk.img --disk2 disk2.img --timeout 120 "$@" >"boot$n.raw"; then
        cat "boot$n.raw"
        fail "boot $n did not end"
    fi
    # The menu places each row it draws with a terminal escape sequence:
    # every sequence becomes a line break, so that each row is a line.
    tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;]*[A-Za-z]/\n/g' >"boot$n.txt"
}
expect() {
    grep -qxF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line '$2'"; }
}
# The countdown's line ends with the boot's first line.
expect_end() {
    grep -q -- "$2\$" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line ending '$2'"; }
}
expect_start() {
    grep -q "^$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line starting '$2'"; }
}
expect_none() {
    ! grep -qF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: unexpected '$2'"; }
}
. "$KIT_ROOT/tests/boot/guest/adv_lib.sh"
expect_adv() {
    debugfs -R "dump /boot/tk/mevrodi.sys loader.sys" disk.img 2>/dev/null
    [ "$(stat -c %s loader.sys)" = 37888 ] || fail "cannot read the loader file"
    local got
    got=$(KIT_SCRATCH=. adv_records loader.sys 36864)
    [ "$got" = "$1" ] || fail "ADV records: '$got', expected '$1'"
}

disk_probe="probe 0 dl=0081 ds=0000 si=0000 bp=0000 es=0000 di=0000 sp=7C00 lba="
# Partition 2's entry as sfdisk wrote it, with the active flag.
entry=$(od -An -tx1 -v -j $((446 + 16)) -N 16 disk2.img | tr -d ' \n' | tr a-f A-F)
part_probe="probe 2 dl=0081 ds=0000 si=07CE bp=07CE es=0000 di=0000 sp=7C00 lba=00001000 entry=80${entry:2} gpt="
menu="TARVOKEN boot menu"

boot 1 --step "Booting the selected entry in" 1
expect_end 1 "Booting Second disk"
expect_start 1 "$disk_probe"
expect_adv "2 disk"

boot 2 --step "Booting the selected entry in" 2
expect_end 2 "Booting Second disk partition 2"
expect_start 2 "$part_probe"
expect_adv "2 part"

back="Press a key to return to the menu"
boot 3 --step "Booting the selected entry in" 3 --step "$back" x --step "$menu" 4 \
       --step "$back" x --step "$menu" 5 --step "$back" x --step "$menu" 2
grep -qF "5  No such disk" boot3.txt || { cat boot3.txt; fail "boot 3: no such disk not in the menu"; }
expect_none 3 "Bad target"
expect 3 "Cannot start hd1 4: the partition is empty"
expect 3 "Cannot start hd1 3: no boot signature (0x55AA)"
expect 3 "Cannot start hd7: no such disk"
[ "$(grep -c "^$menu\$" boot3.txt)" = 4 ] || { cat boot3.txt; fail "boot 3: the menu did not come back each time"; }
expect_start 3 "$part_probe"
expect_none 3 "probe 1"
expect_adv "2 part"

loop=$(losetup -f --show disk.img)
mkdir -p mnt
trap 'umount mnt 2>/dev/null; losetup -d "$loop"' EXIT
mount "$loop" mnt
"$KIT_QUINTARO" --once disk mnt/boot/tk || fail "quintaro --once failed"
umount mnt
losetup -d "$loop"
trap - EXIT
boot 4
expect 4 "boot-once: disk"
expect_none 4 "$menu"
expect_start 4 "$disk_probe"
expect_adv "2 part"

boot 5
expect 5 "menu-save: part"
expect_start 5 "$part_probe"
echo "chainload: all boots as expected"
