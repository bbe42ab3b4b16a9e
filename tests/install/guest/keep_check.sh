# Host side, after the install in the guest: the disk boots; an update on
# this host, whose kernel refuses writes to a mounted ext4 device, fails
# with "Device or resource busy"; a second guest boot fails re-installs with
# injected write errors. After each failure the loader file and the boot
# sector are what the install left, no temporary file remains, e2fsck -fn
# is clean and the disk still boots the loader.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
for t in losetup debugfs e2fsck cmp; do
    command -v "$t" >/dev/null || { echo "missing tool: $t"; exit 1; }
done

boots() {
    "$vm" ext4.img >"serial.$1" || { cat "serial.$1"; exit 1; }
    grep -q "TARVOKEN loader started" "serial.$1" || { echo "after $1 the loader did not start:"; cat "serial.$1"; exit 1; }
}
fsck_clean() {
    e2fsck -fn ext4.img >"fsck.$1" 2>&1 || { cat "fsck.$1"; echo "e2fsck found errors after $1"; exit 1; }
}
# The boot sector and the loader file as the image holds them.
state() {
    dd if=ext4.img of="$1.sector0" bs=512 count=1 2>/dev/null
    debugfs -R "dump /boot/tk/mevrodi.sys $1.loader" ext4.img >/dev/null 2>&1
    [ -s "$1.loader" ] || { echo "no loader file after $1"; exit 1; }
    if debugfs -R "stat /boot/tk/mevrodi.tmp" ext4.img 2>&1 | grep Inode >/dev/null; then
        echo "a temporary loader file is left after $1"; exit 1
    fi
}
unchanged() {
    state "$1"
    cmp -s installed.sector0 "$1.sector0" || { echo "the boot sector changed: $1"; exit 1; }
    cmp -s installed.loader "$1.loader" || { echo "the loader file changed: $1"; exit 1; }
}

boots installed
fsck_clean installed
state installed

# An update on this host: the boot-sector write is refused.
dev=
cleanup() {
    mountpoint -q mnt && umount mnt
    [ -z "$dev" ] || losetup -d "$dev"
}
trap cleanup EXIT
dev=$(losetup -f --show ext4.img)
mkdir -p mnt
mount "$dev" mnt
status=0
"$KIT_QUINTARO" -U --once "never installed" mnt/boot/tk 2>update.err || status=$?
umount mnt
losetup -d "$dev"
dev=
if [ $status != 1 ] || ! grep -q "Device or resource busy" update.err; then
    echo "the update on this host did not fail with 'Device or resource busy' (status $status); does this kernel take writes to mounted ext4 devices?"
    cat update.err
    exit 1
fi
fsck_clean host-update
unchanged host-update
boots host-update

"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" --drive ext4.img \
    -- "$KIT_SOURCE_DIR/guest/keep_reinstall.sh"
fsck_clean reinstall
unchanged reinstall
boots reinstall
echo "the installation survived every failure"
