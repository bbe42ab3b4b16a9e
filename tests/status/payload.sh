# make_status_payload DIR [ENTRIES_ROOT]: the files of an installation's
# file system: a stand-in kernel and initrd (the status only looks for
# them), three entries (debian the first in the menu, rescue, broken with
# a missing kernel), loader.conf with default @saved, and boot/tk, the
# install directory. With ENTRIES_ROOT=/boot, loader/ goes below /boot and
# the entries' paths are relative to /boot.
make_status_payload() {
    local root=$1 under=${2:-} kdir=/boot
    [ -z "$under" ] || kdir=
    rm -rf "$root"
    mkdir -p "$root/boot/tk" "$root$under/loader/entries"
    echo "a kernel" >"$root/boot/vmlinuz"
    echo "an initrd" >"$root/boot/initrd.img"
    printf 'default @saved\ntimeout 3\n' >"$root$under/loader/loader.conf"
    printf 'title Debian test system\nsort-key a-debian\nlinux %s/vmlinuz\ninitrd %s/initrd.img\noptions quiet\n' \
        "$kdir" "$kdir" >"$root$under/loader/entries/debian.conf"
    printf 'title Rescue\nsort-key b-rescue\nlinux %s/vmlinuz\ninitrd %s/initrd.img\n' \
        "$kdir" "$kdir" >"$root$under/loader/entries/rescue.conf"
    printf 'title Missing kernel\nsort-key c-broken\nlinux %s/vmlinuz-missing\n' \
        "$kdir" >"$root$under/loader/entries/broken.conf"
}
