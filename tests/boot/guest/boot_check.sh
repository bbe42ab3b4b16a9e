# Host side, after the install boot: boot every disk twice in the virtual
# PC, check the boot-time ADV write and an ADV-only change in a second guest
# boot, then boot once more.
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
    [ $d = btrfs ] || expect $d 1 "No boot entries in /loader/entries or /boot/loader/entries"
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
echo "all disks booted"
