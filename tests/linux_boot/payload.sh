# Host side: the files every Linux boot disk holds, in ./root:
#   /boot/vmlinuz       Debian's stock kernel (the guest rig's)
#   /boot/initrd.img    a tiny initramfs whose init prints a marker and the
#                       kernel command line on the serial port, then powers off
#   /loader/entries     three entries: debian (the first in the menu),
#                       rescue, and broken (its kernel file is missing)
#   /loader/loader.conf default @saved, a 3 s countdown
#   /boot/tk            the directory quintaro installs into
# With ENTRIES_ROOT=/boot the loader/ directory goes below /boot instead,
# and the entries' paths are written relative to /boot (linux /vmlinuz), as
# older hand-written entries are.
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

    # Paths from the file system's root; below /boot relative to /boot.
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

# The machine id and version of the entry kernel_install_entry writes.
KI_MACHINE_ID=0123456789abcdef0123456789abcdef
KI_VERSION=6.1.0-kit

# Adds to ./root the entry (and its copies of the kernel and initrd) that
# Debian's own kernel-install (systemd 252, layout=bls) writes, run against
# a file system mounted in a mount namespace of its own: with BOOT=/boot,
# /boot is a directory of that file system's root (paths /boot/MACHINE-ID/
# VERSION/linux); with BOOT empty it is a separate /boot partition
# (/MACHINE-ID/VERSION/linux). Only its entry plugin runs.
kernel_install_entry() {
    local boot=$1 plugin=/usr/lib/kernel/install.d/90-loaderentry.install
    command -v kernel-install >/dev/null && [ -x "$plugin" ] ||
        { echo "missing kernel-install and $plugin (package systemd)"; return 1; }
    command -v unshare >/dev/null || { echo "missing unshare (package util-linux)"; return 1; }
    rm -rf ki && mkdir -p ki/conf ki/fs
    echo layout=bls >ki/conf/install.conf
    echo "console=ttyS0 quiet panic=-1 kit.entry=ki" >ki/conf/cmdline
    KERNEL_INSTALL_CONF_ROOT=$PWD/ki/conf MACHINE_ID=$KI_MACHINE_ID BOOT_ROOT=$PWD/ki/fs$boot \
        KERNEL_INSTALL_PLUGINS=$plugin \
        unshare -m sh -ec 'mount -t tmpfs kit ki/fs; mkdir -p "$BOOT_ROOT"
                           kernel-install add "$1" root/boot/vmlinuz root/boot/initrd.img
                           cp -a ki/fs/. root/' sh "$KI_VERSION"
    rm -rf ki
}

# For a GPT disk that both firmware kinds boot: $efi, the EFI loader, and
# $gptmbr, the BIOS boot code of the build, both checked; the payload in
# ./root and the EFI loader in ./files for the guest.
make_dual_payload() {
    efi=$KIT_BUILD_DIR/images/tarvokenx64.efi
    gptmbr=$KIT_BUILD_DIR/images/gptmbr.bin
    local f
    for f in "$efi" "$gptmbr"; do
        [ -f "$f" ] || { echo "missing $f"; return 1; }
    done
    make_payload || return 1
    mkdir -p files && cp "$efi" files/
}
