# Host side, after the install boot: boots the disk in the virtual PC again
# and again and judges each boot by what the loader and the booted system
# print on the serial port.
#  1. the default entry boots with its options;
#  2. quintaro --once "rescue single": that entry boots once, with single
#     appended, without a menu, and the command is gone from the ADV;
#  3. the default again;
#  4. the second entry picked at the menu through the serial port (arrow
#     down, Enter) boots, and menu-save (default @saved) now holds its id;
#  5. which is then the default;
#  6. an entry whose kernel is missing says so and comes back to the menu,
#     from which the first entry boots.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
kind=$(cat files/kind)
debian="cmdline: console=ttyS0 quiet panic=-1 kit.entry=debian"
rescue="cmdline: console=ttyS0 quiet panic=-1 kit.entry=rescue"
entry_dir=/loader/entries
[ "$kind" != ext4_boot ] || entry_dir=/boot/loader/entries

fail() { echo "$kind: $*"; exit 1; }
# The sector the file system starts at on a partitioned disk.
part_start=
case $kind in
    mbr) part_start=2048 ;;
    gpt) part_start=4096 ;;
esac

boot() {
    local n=$1
    shift
    if ! "$vm" disk.img --memory 256 --timeout 300 --until "" "$@" >"boot$n.raw"; then
        cat "boot$n.raw"
        fail "boot $n did not end"
    fi
    tr -d '\r' <"boot$n.raw" >"boot$n.txt"
}
expect() {
    grep -qxF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: no line '$2'"; }
}
expect_none() {
    ! grep -qF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: unexpected '$2'"; }
}

# The loader file, read without mounting.
loader_file() {
    case $kind in
        fat32) mcopy -n -i disk.img ::/boot/tk/mevrodi.sys "$1" ;;
        mbr | gpt)
            dd if=disk.img of=part.img bs=1M skip=$((part_start / 2048)) count=64 2>/dev/null
            debugfs -R "dump /boot/tk/mevrodi.sys $1" part.img 2>/dev/null
            rm -f part.img ;;
        *) debugfs -R "dump /boot/tk/mevrodi.sys $1" disk.img 2>/dev/null ;;
    esac
    [ "$(stat -c %s "$1")" = 37888 ] || fail "cannot read the loader file"
}
die() { fail "$*"; }
. "$KIT_ROOT/tests/boot/guest/adv_lib.sh"
expect_adv() {
    local got
    loader_file loader.sys
    got=$(KIT_SCRATCH=. adv_records loader.sys 36864)
    [ "$got" = "$1" ] || fail "ADV records: '$got', expected '$1'"
}

# quintaro --once TEXT: on the host where its kernel allows (ext: the ADV is
# written through the mounted file system), in the guest for FAT.
set_once() {
    if [ "$kind" = fat32 ]; then
        mkdir -p once.d && printf '%s' "$1" >once.d/once
        "$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
            --file once.d/once --drive disk.img -- "$KIT_SOURCE_DIR/set_once.sh" >once.log ||
            { cat once.log; fail "quintaro --once in the guest failed"; }
        return
    fi
    # A subshell, so that its trap detaches the loop device on every path.
    (
        mnt=$PWD/mnt
        mkdir -p "$mnt"
        offset=0
        [ -z "$part_start" ] || offset=$((part_start * 512))
        loop=$(losetup -f --show -o $offset disk.img)
        trap 'umount "$mnt" 2>/dev/null; losetup -d "$loop"' EXIT
        mount "$loop" "$mnt"
        "$KIT_QUINTARO" --once "$1" "$mnt/boot/tk" 2>/dev/null || fail "quintaro --once failed"
    )
}

boot 1
expect 1 "TARVOKEN boot menu"
expect 1 "KIT LINUX BOOTED"
expect 1 "$debian"
expect_adv ""

set_once "rescue single"
boot 2
expect 2 "boot-once: rescue single"
expect 2 "boot-once command cleared"
expect_none 2 "TARVOKEN boot menu"
expect 2 "$rescue single"
expect_adv ""

boot 3
expect 3 "$debian"

boot 4 --step "Booting the selected entry in" '\e[B' --step "TARVOKEN boot menu" '\r'
expect 4 "> 2  Rescue"
expect 4 "$rescue"
expect_adv "2 rescue"

boot 5
expect 5 "menu-save: rescue"
expect 5 "> 2  Rescue"
expect 5 "$rescue"

boot 6 --step "Booting the selected entry in" 3 --step "Press a key to return to the menu" x \
       --step "TARVOKEN boot menu" 1
expect 6 "Cannot open /boot/vmlinuz-missing: no such file or directory"
expect 6 "$debian"
expect_adv "2 debian"
echo "$kind: all boots as expected"
