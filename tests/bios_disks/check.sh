# Host side, after the install boot: boots disk.img under SeaBIOS with
# disk2.img as the second BIOS disk (drive 0x81).
#  1. The menu, with no entry file: the unified kernel image (its
#     os-release title and .uname version), then the automatic entries
#     "Boot sector of hd1 partition 2" (active, boot code) and "Windows"
#     (the NTFS boot sector); not partition 1 (inactive). The image boots
#     by the countdown with its own command line: the loader read its
#     .linux, .initrd and .cmdline sections itself.
#  2. The automatic entry 2 picked: partition 2's probe runs from hd1.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
fail() { echo "bios_disks: $*"; exit 1; }
. "$KIT_ROOT/tests/boot/serial_lib.sh"

boot() {
    local n=$1
    shift
    if ! "$vm" disk.img --disk2 disk2.img --memory 512 --timeout 180 --until "" "$@" >"boot$n.raw"; then
        cat "boot$n.raw"
        fail "boot $n did not end"
    fi
    tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;]*[A-Za-z]/\n/g' | sed 's/ *$//' >"boot$n.txt"
}

start=$(date +%s)
boot 1
expect 1 "> 1  Kit \"UKI\" system (6.1.0-kit)"
expect 1 "  2  Boot sector of hd1 partition 2"
expect 1 "  3  Windows"
expect_none 1 "partition 1"
expect 1 "cmdline: console=ttyS0 quiet panic=-1 kit.entry=uki"
echo "ok: boot 1: the unified kernel image boots under the BIOS with its own command line ($(($(date +%s) - start)) s)"

start=$(date +%s)
boot 2 --until "probe 2" --step "Booting the selected entry in" 2
expect_start 2 "probe 2 dl=0081"
echo "ok: boot 2: the automatic chainload entry starts hd1 partition 2 ($(($(date +%s) - start)) s)"

# quintaro-status lists the image as the loader does and judges it the
# default; the image stays as it was.
status=$KIT_BUILD_DIR/installer/quintaro-status
[ -x "$status" ] || fail "missing $status"
before=$(md5sum <disk.img)
loop=$(losetup -f --show disk.img) || fail "losetup disk.img"
mkdir -p mnt
trap 'umount mnt 2>/dev/null; losetup -d "$loop"' EXIT
mount -o ro "$loop" mnt || fail "mount disk.img"
"$status" mnt/boot/tk >status.txt 2>&1 || { cat status.txt; fail "quintaro-status says the installation will not boot"; }
umount mnt
losetup -d "$loop"
trap - EXIT
[ "$(md5sum <disk.img)" = "$before" ] || fail "quintaro-status changed the image"
grep -qxF 'entry 1: kit-uki.efi "Kit "UKI" system (6.1.0-kit)" (default)' status.txt ||
    { cat status.txt; fail "quintaro-status: no unified kernel image as the default entry"; }
echo "ok: quintaro-status lists the image as the default entry"
