# Host side: the files every Linux boot disk holds, in ./root:
#   /boot/vmlinuz       Debian's stock kernel (the guest rig's)
#   /boot/initrd.img    a tiny initramfs whose init prints a marker and the
#                       kernel command line on the serial port, then powers off
#   /loader/entries     three entries: debian (the first in the menu),
#                       rescue, and broken (its kernel file is missing)
#   /loader/loader.conf default @saved, a 3 s countdown
#   /boot/tk            the directory quintaro installs into
# With ENTRIES_ROOT=/boot the loader/ directory goes below /boot instead.
make_payload() {
    local cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest} busybox=/bin/busybox
    local kernel="$cache/$(cat "$cache/current")/vmlinuz"
    [ -f "$kernel" ] || { echo "missing the guest kernel $kernel (run scripts/guest-fetch)"; return 1; }
    [ -x "$busybox" ] || { echo "missing $busybox (package busybox-static)"; return 1; }
    command -v cpio >/dev/null || { echo "missing cpio"; return 1; }
    rm -rf root initramfs
    mkdir -p root/boot/tk initramfs/bin initramfs/dev initramfs/proc
    cp "$kernel" root/boot/vmlinuz
    cp "$busybox" initramfs/bin/busybox
    mknod initramfs/dev/console c 5 1
    cat >initramfs/init <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
echo "KIT LINUX BOOTED"
echo "cmdline: $(/bin/busybox cat /proc/cmdline)"
/bin/busybox poweroff -f
INIT
    chmod 755 initramfs/init
    (cd initramfs && find . | cpio -o -H newc --quiet | gzip -1) >root/boot/initrd.img

    # Entry paths are below the entries root.
    local entries=root${ENTRIES_ROOT:-}/loader kdir=/boot
    [ -z "${ENTRIES_ROOT:-}" ] || kdir=
    mkdir -p "$entries/entries"
    printf 'default @saved\ntimeout 3\n' >"$entries/loader.conf"
    cat >"$entries/entries/debian.conf" <<CONF
# The default entry.
title   Debian test system
version 6.1
sort-key a-debian
linux   $kdir/vmlinuz
initrd  $kdir/initrd.img
options console=ttyS0 quiet
options panic=-1 kit.entry=debian
CONF
    cat >"$entries/entries/rescue.conf" <<CONF
title Rescue
sort-key b-rescue
linux $kdir/vmlinuz
initrd $kdir/initrd.img
options console=ttyS0 quiet panic=-1 kit.entry=rescue
CONF
    cat >"$entries/entries/broken.conf" <<CONF
title Missing kernel
sort-key c-broken
linux $kdir/vmlinuz-missing
options console=ttyS0
CONF
}
