# Host side, after the install boot: boots the disk in the virtual PC again
# and again and judges each boot by what the loader and the booted system
# print on the serial port.
#  1. the default entry boots with its options;
#  2. quintaro --once "rescue single": that entry boots once, with single
#     appended, without a menu, and the command is gone from the ADV;
#  3. the default again;
#  4. the second entry picked at the menu through the serial port (arrow
#     down, which redraws the two rows that changed, Enter) boots, and
#     menu-save (default @saved) now holds its id;
#  5. which is then the default;
#  6. an entry whose kernel is missing says so and comes back to the menu,
#     from which the first entry boots;
#  7. the command line edited at the menu ("e") boots as edited;
#  8. a boot-once command naming no entry is said, dropped, and the menu
#     comes up;
#  9. with "timeout 0" the default boots without a menu;
# 10. (ext4, ext4_boot) the entry Debian's kernel-install wrote, unchanged,
#     boots once with its own kernel and initrd copies and options.
# 11-13 (ext4): memory for the kernel and the initrd at 80 MiB, boot-once
#     options too long for the kernel (see below).
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
kind=$(cat files/kind)
debian="cmdline: console=ttyS0 quiet panic=-1 kit.entry=debian"
rescue="cmdline: console=ttyS0 quiet panic=-1 kit.entry=rescue"
entry_dir=/loader/entries
[ "$kind" != ext4_boot ] || entry_dir=/boot/loader/entries

fail() { echo "$kind: $*"; exit 1; }
# Where the file system starts on the partitioned disks.
part_offset=0
[ "$kind" != mbr ] || part_offset=$((2048 * 512))
[ "$kind" != gpt ] || part_offset=$((4096 * 512))

boot() {
    local n=$1
    shift
    if ! "$vm" disk.img --memory 256 --timeout 300 --until "" "$@" >"boot$n.raw"; then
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
expect_none() {
    ! grep -qF -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: unexpected '$2'"; }
}

# The ADV records, read without mounting: from the loader file, or on
# btrfs from device sectors 126 and 127.
read_adv() {
    case $kind in
        fat32) mcopy -n -i disk.img ::/boot/tk/mevrodi.sys loader.sys ;;
        ntfs) ntfscat disk.img /boot/tk/mevrodi.sys >loader.sys ;;
        btrfs*) KIT_SCRATCH=. adv_records disk.img 64512; return ;;
        mbr | gpt)
            dd if=disk.img of=part.img bs=1M skip=$((part_offset >> 20)) count=64 2>/dev/null
            debugfs -R "dump /boot/tk/mevrodi.sys loader.sys" part.img 2>/dev/null
            rm -f part.img ;;
        *) debugfs -R "dump /boot/tk/mevrodi.sys loader.sys" disk.img 2>/dev/null ;;
    esac
    [ "$(stat -c %s loader.sys)" = 37888 ] || fail "cannot read the loader file"
    KIT_SCRATCH=. adv_records loader.sys 36864
}
die() { fail "$*"; }
. "$KIT_ROOT/tests/boot/guest/adv_lib.sh"
expect_adv() {
    local got
    got=$(read_adv)
    [ "$got" = "$1" ] || fail "ADV records: '$got', expected '$1'"
}

# Runs a command with the disk's file system mounted on ./mnt on the host
# (a loop device of its own at the partition's offset, or ntfs-3g), where
# the host's kernel allows it: writing files, not the device.
with_mounted() (
    mnt=$PWD/mnt
    mkdir -p "$mnt"
    loop=$(losetup -f --show -o $part_offset disk.img)
    trap 'umount "$mnt" 2>/dev/null; losetup -d "$loop"' EXIT
    if [ "$kind" = ntfs ]; then
        ntfs-3g "$loop" "$mnt" -o permissions
    else
        mount "$loop" "$mnt"
    fi
    "$@"
)

# Replaces loader.conf: through mtools on FAT, on the mounted file system
# elsewhere.
set_conf() {
    local conf=${entry_dir%/entries}/loader.conf
    printf '%s\n' "$1" >loader.conf
    if [ "$kind" = fat32 ]; then
        mcopy -o -i disk.img loader.conf "::$conf"
    else
        with_mounted cp loader.conf "mnt$conf"
    fi
}

# quintaro --once TEXT: in the guest where the ADV change writes the device
# (btrfs) or the host has no driver (FAT), else on the host.
set_once() {
    case $kind in
        fat32 | btrfs*)
            mkdir -p once.d && printf '%s' "$1" >once.d/once
            "$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
                --file once.d/once --file files/kind --drive disk.img -- "$KIT_SOURCE_DIR/set_once.sh" >once.log ||
                { cat once.log; fail "quintaro --once in the guest failed"; } ;;
        *) with_mounted "$KIT_QUINTARO" --once "$1" mnt/boot/tk 2>/dev/null || fail "quintaro --once failed" ;;
    esac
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

boot 4 --step "Booting the selected entry in" '\e[B' --step "> 2  Rescue" '\r'
expect 4 "> 2  Rescue"
expect 4 "$rescue"
expect_adv "2 rescue"

boot 5
expect 5 "menu-save: rescue"
expect 5 "> 2  Rescue"
expect 5 "$rescue"

boot 6 --step "Booting the selected entry in" 3 --step "Press a key to return to the menu" x \
       --step "TARVOKEN boot menu" 1
# The path is named from the file system's root, as the entry wrote it.
missing=/boot/vmlinuz-missing
[ "$kind" != ext4_boot ] || missing=/vmlinuz-missing
expect 6 "Cannot open $missing: no such file or directory"
expect 6 "$debian"
expect_adv "2 debian"

boot 7 --step "Booting the selected entry in" e --step "Enter boots, Esc goes back" ' edited=yes\r'
expect 7 "$debian edited=yes"

set_once "nosuch x"
boot 8
expect 8 "boot-once command cleared"
expect 8 "boot-once: no entry named nosuch"
expect 8 "TARVOKEN boot menu"
expect 8 "$debian"
expect_adv "2 debian"

set_conf "timeout 0"
boot 9
expect_none 9 "TARVOKEN boot menu"
expect 9 "$debian"

case $kind in
    ext4 | ext4_boot)
        . "$KIT_SOURCE_DIR/payload.sh"
        set_once "$KI_MACHINE_ID-$KI_VERSION"
        kdir=/$KI_MACHINE_ID/$KI_VERSION
        [ "$kind" != ext4_boot ] || kdir=/boot$kdir
        boot 10
        expect 10 "boot-once: $KI_MACHINE_ID-$KI_VERSION"
        expect 10 "Loading $kdir/linux"
        expect 10 "Loading $kdir/initrd.img"
        expect 10 "KIT LINUX BOOTED"
        expect 10 "cmdline: console=ttyS0 quiet panic=-1 kit.entry=ki systemd.machine_id=$KI_MACHINE_ID" ;;
esac

# On ext4 only, where files can be changed on the host:
if [ "$kind" = ext4 ]; then
    big_initrd() { head -c $((30 << 20)) /dev/zero >mnt/boot/initrd.img; }
    # A kernel header saying cmdline_size 64 and an init_size no memory has.
    small_kernel() {
        local f=mnt/boot/vmlinuz-small
        head -c 8192 /dev/zero >"$f"
        printf '\x55\xaa' | dd of="$f" bs=1 seek=$((0x1fe)) conv=notrunc 2>/dev/null
        printf 'HdrS\x0f\x02' | dd of="$f" bs=1 seek=$((0x202)) conv=notrunc 2>/dev/null
        printf '\x01' | dd of="$f" bs=1 seek=$((0x211)) conv=notrunc 2>/dev/null
        printf '\x40\x00\x00\x00' | dd of="$f" bs=1 seek=$((0x238)) conv=notrunc 2>/dev/null
        printf '\x00\x00\x00\xf0' | dd of="$f" bs=1 seek=$((0x260)) conv=notrunc 2>/dev/null
        printf 'title Small\nsort-key d-small\nlinux /boot/vmlinuz-small\noptions %s\n' \
            "console=ttyS0 quiet panic=-1 kit.entry=small ab" >"mnt$entry_dir/small.conf"
    }
    # 11. at 80 MiB, where Debian's kernel takes 16 MiB to 79.6 MiB for
    #     itself while it starts, the initrd goes below that window: the
    #     kernel finds it whole (at this size the kernel may still run out
    #     of memory of its own accord later).
    boot 11 --memory 80
    expect 11 "Starting Linux"
    expect_none 11 "Initramfs unpacking failed"
    # 12. a 30 MB initrd fits neither below nor above the window: refused.
    with_mounted big_initrd
    boot 12 --memory 80 --until "The next entry in 5 s; a key shows the menu"
    expect 12 "Too little memory for the initrd (30720 KiB) beside the kernel"
    expect_none 12 "Starting Linux"
    # 13. boot-once options that would make the command line longer than
    #     the kernel takes are dropped, and said to be.
    with_mounted small_kernel
    set_once "small systemd.unit=rescue.target x"
    boot 13 --until "The next entry in 5 s; a key shows the menu"
    expect 13 "Boot-once options dropped: 76 bytes of command line, the kernel takes 64"
    expect 13 "Too little memory: the kernel needs 3932160 KiB from 1024 KiB"
fi
echo "$kind: all boots as expected"
