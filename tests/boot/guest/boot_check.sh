# Host side, after the install boot: boot every disk twice in the virtual
# PC, check the boot-time ADV write and an ADV-only change in a second guest
# boot, then boot once more; then the btrfs disk with ADV copies that
# differ, three times.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
disks="ext2 ext4 btrfs fat frag floppy part"

boot() {
    local how=
    [ "$1" != floppy ] || how=--floppy
    "$vm" "$1.img" $how >"$1.serial.$2" || { cat "$1.serial.$2"; exit 1; }
    tr -d '\r' <"$1.serial.$2" >"$1.serial.$2.txt"
}
expect() {
    grep -qxF -- "$3" "$1.serial.$2.txt" || { echo "$1 boot $2: no line '$3' in:"; cat "$1.serial.$2.txt"; exit 1; }
}
expect_none() {
    ! grep -qF -- "$3" "$1.serial.$2.txt" || { echo "$1 boot $2: unexpected '$3' in:"; cat "$1.serial.$2.txt"; exit 1; }
}

for d in $disks; do
    boot $d 1
    expect $d 1 "TARVOKEN loader started"
    if [ $d = floppy ]; then
        expect $d 1 "disk: BIOS drive 0x00, CHS 2 heads, 18 sectors per track"
    else
        expect $d 1 "disk: BIOS drive 0x80, extended reads"
    fi
    expect $d 1 "directory: /boot/tk"
    expect $d 1 "boot-once: hello world"
    expect $d 1 "menu-save: linux"
    expect $d 1 "boot-once command cleared"
    expect $d 1 "No boot entries in /loader/entries or /boot/loader/entries"
    boot $d 2
    expect $d 2 "menu-save: linux"
    expect_none $d 2 "boot-once"
done

"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
    --file "$KIT_SOURCE_DIR/guest/adv_lib.sh" \
    --drive ext2.img --drive ext4.img --drive btrfs.img --drive fat.img --drive frag.img --drive floppy.img --drive part.img \
    -- "$KIT_SOURCE_DIR/guest/verify.sh"

for d in $disks; do
    boot $d 3
    expect $d 3 "boot-once: again"
    expect $d 3 "menu-save: linux"
done

# ADV copies that differ, on the btrfs disk (device bytes 64512 and
# 65024): copy 2 holding the boot-once command that copy 1 has cleared, as
# a cut between the loader's two writes leaves them. The loader boots by
# copy 1 and writes copy 2 again from it; with copy 1 damaged afterwards it
# boots by copy 2, which no longer holds the command, and writes copy 1
# again.
tool=$KIT_BUILD_DIR/tests/adv_store/adv_block_tool
[ -x "$tool" ] || { echo "missing $tool"; exit 1; }
copy() { dd if=btrfs.img bs=512 skip=$((126 + $1)) count=1 status=none; }
copies_agree() { cmp -s <(copy 0) <(copy 1) || { echo "btrfs boot $1: the ADV copies differ after it"; exit 1; }; }
"$tool" stale.adv "2:linux" "1:stale once"
dd if=stale.adv of=btrfs.img bs=512 count=1 seek=127 conv=notrunc status=none
cmp -s <(copy 0) <(copy 1) && { echo "the stale copy 2 equals copy 1"; exit 1; }
boot btrfs 4
expect btrfs 4 "ADV copy 2 rewritten"
expect btrfs 4 "menu-save: linux"
expect_none btrfs 4 "boot-once"
copies_agree 4
dd if=/dev/zero of=btrfs.img bs=512 count=1 seek=126 conv=notrunc status=none
boot btrfs 5
expect btrfs 5 "ADV copy 1 rewritten"
expect btrfs 5 "menu-save: linux"
expect_none btrfs 5 "boot-once"
copies_agree 5
boot btrfs 6
expect_none btrfs 6 "rewritten"
echo "all disks booted"
