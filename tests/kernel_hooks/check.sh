# Host side, after the install boot: the kernel hooks in a minimal Debian 12
# system (mmdebstrap, cached) whose /boot is the installed file system.
#  1. The hook run for the older kernel writes its entry.
#  2. dpkg -i of Debian's kernel package (the guest's kernel) writes the
#     new kernel's entry with every field, first in the menu; quintaro-status
#     says it boots, and it boots in the virtual PC.
#  3. dpkg --purge removes that entry again; the older kernel is the default
#     and boots.
#  4. An entry the hook did not write is left as it is; a hook that cannot
#     write fails with a message; without /etc/kernel/cmdline the options
#     come from the running kernel's entry, else the running command line;
#     with KERNEL_ENTRIES=no it does nothing.
#  5. No installation on the file system: the hook says nothing and leaves
#     no file.
# Every mount lives in a mount namespace of its own and is undone on every
# path; the loop devices are detached by the trap.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
hook=$KIT_BUILD_DIR/packaging/kernel-hook
status=$KIT_BUILD_DIR/installer/quintaro-status
cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest}
fail() { echo "kernel_hooks: $*"; exit 1; }
for f in "$vm" "$hook" "$status"; do
    [ -x "$f" ] || fail "missing $f"
done
for tool in dpkg-deb losetup unshare chroot tar flock mkfs.ext4; do
    command -v "$tool" >/dev/null || fail "missing tool: $tool (run scripts/install-packages)"
done
[ -s "$cache/current" ] || fail "no guest kernel in $cache (run scripts/guest-fetch)"
package=$(cat "$cache/$(cat "$cache/current")/package")
version=${package#linux-image-}

# ---- The Debian system and the kernel package (scripts/hooks-fetch) ----
chroot_tar=$(cat "$cache/hooks-system" 2>/dev/null || true)
[ -n "$chroot_tar" ] && [ -f "$chroot_tar" ] && ls "$cache/debs/${package}_"*.deb >/dev/null 2>&1 ||
    fail "no Debian system or $package in $cache (run scripts/hooks-fetch)"
deb=$(ls "$cache/debs/${package}_"*.deb | head -n 1)

c=$PWD/chroot
rm -rf "$c" && mkdir "$c"
tar -C "$c" -xf "$chroot_tar" || fail "cannot unpack $chroot_tar"
# The kit as the package places it: the hooks in /etc/kernel, quintaro-status
# where the hook runs it (with the libraries of this build's binary).
status_path=$(sed -n 's/^status=//p' "$hook")
install -D "$status" "$c$status_path"
ldd "$status" | awk '$3 ~ /^\// {print $3}' | while read -r lib; do
    [ -e "$c$lib" ] || install -D "$lib" "$c$lib"
done
install -D -m 755 "$hook" "$c/etc/kernel/postinst.d/zz-tarvoken"
install -D -m 755 "$hook" "$c/etc/kernel/postrm.d/zz-tarvoken"
machine_id=5a1e0c7d9b3f4e21a8c6d0f2b4e6a8c0
echo "$machine_id" >"$c/etc/machine-id"
options="console=ttyS0 quiet panic=-1 kit.entry=hook"
printf '%s\n' "$options" >"$c/etc/kernel/cmdline"

# A stand-in initrd generator: puts the test initramfs in place, as
# initramfs-tools' hook does before ours runs.
p=initrd-pkg
mkdir -p "$p/DEBIAN" "$p/etc/kernel/postinst.d" "$p/etc/kernel/postrm.d" "$p/usr/share/kit-test"
cp initrd.img "$p/usr/share/kit-test/initrd.img"
cat >"$p/DEBIAN/control" <<'CONTROL'
Package: kit-test-initrd
Version: 1.0
Architecture: all
Maintainer: TARVOKEN tests <tests@example.org>
Provides: linux-initramfs-tool
Description: stand-in initrd generator of the kernel hook test
 Puts the test initramfs in place as /boot/initrd.img-VERSION.
CONTROL
printf '#!/bin/sh\nset -e\ncp /usr/share/kit-test/initrd.img "/boot/initrd.img-$1"\n' \
    >"$p/etc/kernel/postinst.d/50-kit-test-initrd"
printf '#!/bin/sh\nrm -f "/boot/initrd.img-$1"\n' >"$p/etc/kernel/postrm.d/50-kit-test-initrd"
chmod 755 "$p"/etc/kernel/post*.d/*
dpkg-deb --root-owner-group -b "$p" "$c/tmp/kit-test-initrd.deb" >/dev/null || fail "dpkg-deb"
cp "$deb" "$c/tmp/kernel.deb"

loops=()
trap 'for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null; done' EXIT
# attach IMAGE: a loop device of its own for IMAGE in BOOT_DEV, detached by
# the trap (not in a subshell, so that the trap knows it).
attach() {
    BOOT_DEV=$(losetup -f --show "$1") || fail "losetup $1"
    loops+=("$BOOT_DEV")
}
attach boot.img

# in_chroot [ro] CMD...: CMD in the Debian system with /boot the loop device
# (read-only with ro), /proc and /dev, in a mount namespace of its own.
in_chroot() {
    local mode=rw
    [ "$1" != ro ] || { mode=ro; shift; }
    unshare -m --propagation private bash -ec '
        c=$1 dev=$2 mode=$3
        shift 3
        trap "umount -R \"\$c/dev\" 2>/dev/null; umount -R \"\$c/proc\" 2>/dev/null; umount \"\$c/boot\" 2>/dev/null" EXIT
        mount -o "$mode" "$dev" "$c/boot"
        mount -t proc proc "$c/proc"
        [ -z "${KIT_PROC_CMDLINE-}" ] || mount --bind "$KIT_PROC_CMDLINE" "$c/proc/cmdline"
        mount --rbind /dev "$c/dev"
        chroot "$c" "$@"' sh "$c" "$BOOT_DEV" "$mode" "$@"
}
E=/boot/loader/entries

expect_entry() {
    local v=$1 want
    want=$(printf '%s\n' "# tarvoken-kernel-hook $v" "title      Debian GNU/Linux 12 (bookworm), Linux $v" \
        "version    $v" "machine-id $machine_id" "sort-key   debian" "linux      /vmlinuz-$v" \
        "initrd     /initrd.img-$v" "options    $options")
    got=$(in_chroot cat "$E/debian-$v.conf") || fail "no entry $E/debian-$v.conf"
    [ "$got" = "$want" ] || { printf 'got:\n%s\nwanted:\n%s\n' "$got" "$want"; fail "entry debian-$v.conf"; }
}
status_says() {
    local out
    out=$(in_chroot "$status_path" /boot/tarvoken 2>/dev/null) || { echo "$out"; fail "quintaro-status: not boots"; }
    for l in "$@"; do
        grep -qxF -- "$l" <<<"$out" || { echo "$out"; fail "quintaro-status: no line '$l'"; }
    done
}
boot() {
    local n=$1
    shift
    "$vm" boot.img --memory 256 --timeout 300 --until "" >"boot$n.raw" || { cat "boot$n.raw"; fail "boot $n did not end"; }
    tr -d '\r' <"boot$n.raw" >"boot$n.txt"
    for l in "$@"; do
        grep -qxF -- "$l" "boot$n.txt" || { cat "boot$n.txt"; fail "boot $n: no line '$l'"; }
    done
}

# 1. The older kernel, as the hook would have written it at its install.
old=6.1.0-1-old
in_chroot /etc/kernel/postinst.d/zz-tarvoken "$old" "/boot/vmlinuz-$old" || fail "the hook for $old"
expect_entry "$old"

# 2. The new kernel package.
in_chroot dpkg -i /tmp/kit-test-initrd.deb /tmp/kernel.deb >dpkg-install.log 2>&1 ||
    { cat dpkg-install.log; fail "dpkg -i $package"; }
expect_entry "$version"
status_says "entry 1: debian-$version \"Debian GNU/Linux 12 (bookworm), Linux $version\" (default)" \
    "entry 2: debian-$old \"Debian GNU/Linux 12 (bookworm), Linux $old\"" boots
boot 1 "Loading /vmlinuz-$version" "Loading /initrd.img-$version" "KIT LINUX BOOTED" "cmdline: $options"
echo "ok: dpkg -i $package: its entry is first and boots"

# 3. Purged: the entry is gone, the older kernel is the default and boots.
in_chroot dpkg --purge "$package" >dpkg-purge.log 2>&1 || { cat dpkg-purge.log; fail "dpkg --purge $package"; }
! in_chroot test -e "$E/debian-$version.conf" || fail "the entry of $package is still there"
expect_entry "$old"
status_says "entry 1: debian-$old \"Debian GNU/Linux 12 (bookworm), Linux $old\" (default)" boots
boot 2 "Loading /vmlinuz-$old" "KIT LINUX BOOTED" "cmdline: $options"
echo "ok: dpkg --purge $package: its entry is gone, the older kernel boots"

# 4. The administrator's own entry for a version stays as it is, on install
# and removal.
mine=6.1.0-2-mine
in_chroot sh -ec "cp /boot/vmlinuz-$old /boot/vmlinuz-$mine
                  printf 'title Mine\nlinux /vmlinuz-$mine\n' >$E/debian-$mine.conf" || fail "the own entry"
err=$(in_chroot /etc/kernel/postinst.d/zz-tarvoken "$mine" "/boot/vmlinuz-$mine" 2>&1) || fail "hook on the own entry: $err"
[ "$err" = "tarvoken-kernel-hook: $E/debian-$mine.conf was not written by this hook; left as it is" ] ||
    fail "hook on the own entry said: $err"
in_chroot /etc/kernel/postrm.d/zz-tarvoken "$mine" "/boot/vmlinuz-$mine" || fail "postrm hook on the own entry"
[ "$(in_chroot cat "$E/debian-$mine.conf")" = "$(printf 'title Mine\nlinux /vmlinuz-%s' "$mine")" ] ||
    fail "the own entry changed"
echo "ok: an entry the hook did not write is left as it is"

# A hook that cannot write fails, saying why, and leaves no file behind.
rc=0
err=$(in_chroot ro /etc/kernel/postinst.d/zz-tarvoken 6.1.0-3-ro "/boot/vmlinuz-$old" 2>&1) || rc=$?
[ "$rc" != 0 ] && grep -q '^tarvoken-kernel-hook: cannot write' <<<"$err" || fail "read-only /boot: status $rc: $err"
! in_chroot test -e "$E/debian-6.1.0-3-ro.conf" || fail "read-only /boot: an entry appeared"
echo "ok: a hook that cannot write fails with a message"

# Without /etc/kernel/cmdline: the options of the hook's entry for the
# running kernel (not the running command line, which may hold what a
# boot-once command added), else the running command line without the
# words boot loaders add.
running=$(uname -r)
echo "root=/dev/vda1 ro quiet single" >proc-cmdline
export KIT_PROC_CMDLINE=$PWD/proc-cmdline
in_chroot /etc/kernel/postinst.d/zz-tarvoken "$running" "/boot/vmlinuz-$old" || fail "the hook for $running"
in_chroot mv /etc/kernel/cmdline /etc/kernel/cmdline.away
options_of() { in_chroot sed -n 's/^options *//p' "$E/debian-$1.conf"; }
in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-5-next "/boot/vmlinuz-$old" || fail "the hook for 6.1.0-5-next"
[ "$(options_of 6.1.0-5-next)" = "$options" ] || fail "options not those of the running kernel's entry: $(options_of 6.1.0-5-next)"
in_chroot /etc/kernel/postrm.d/zz-tarvoken "$running" "/boot/vmlinuz-$old" || fail "postrm for $running"
echo "BOOT_IMAGE=/vmlinuz-x root=/dev/vda1  initrd=/initrd.img ro  quiet" >proc-cmdline
in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-6-proc "/boot/vmlinuz-$old" || fail "the hook for 6.1.0-6-proc"
[ "$(options_of 6.1.0-6-proc)" = "root=/dev/vda1 ro quiet" ] || fail "options from /proc/cmdline: $(options_of 6.1.0-6-proc)"
for v in 6.1.0-5-next 6.1.0-6-proc; do
    in_chroot /etc/kernel/postrm.d/zz-tarvoken "$v" "/boot/vmlinuz-$old" || fail "postrm for $v"
done
in_chroot mv /etc/kernel/cmdline.away /etc/kernel/cmdline
unset KIT_PROC_CMDLINE
echo "ok: options from the running kernel's entry, else the running command line without the loaders' words"

# Turned off.
defaults=$(sed -n 's/^defaults=//p' "$hook")
in_chroot sh -ec 'mkdir -p "${1%/*}" && echo KERNEL_ENTRIES=no >"$1"' sh "$defaults"
out=$(in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-4-off "/boot/vmlinuz-$old" 2>&1) || fail "turned off: $out"
[ -z "$out" ] && ! in_chroot test -e "$E/debian-6.1.0-4-off.conf" || fail "turned off: an entry or '$out'"
in_chroot rm -f "$defaults"
echo "ok: KERNEL_ENTRIES=no in $defaults turns the hook off"

# 5. No installation: a fresh file system as /boot.
truncate -s 16M plain.img && mkfs.ext4 -q -F plain.img
attach plain.img
in_chroot sh -ec 'echo kernel >"/boot/vmlinuz-$1"' sh "$old"
out=$(in_chroot /etc/kernel/postinst.d/zz-tarvoken "$old" "/boot/vmlinuz-$old" 2>&1) || fail "no installation: $out"
[ -z "$out" ] || fail "no installation: the hook said '$out'"
[ "$(in_chroot ls -A /boot)" = "$(printf 'lost+found\nvmlinuz-%s' "$old")" ] ||
    fail "no installation: /boot holds $(in_chroot ls -A /boot)"
echo "ok: no installation: nothing said, no file"
rm -rf "$c"
echo "kernel_hooks: all as expected"
