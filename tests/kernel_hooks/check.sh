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
for tool in dpkg-deb losetup unshare chroot tar flock mkfs.ext4 mkfs.fat sfdisk partx iconv openssl sbsign sbverify cmake python3; do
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
trap 'for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || :; done' EXIT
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
        trap "umount -R \"\$c/sys\" 2>/dev/null; umount -R \"\$c/dev\" 2>/dev/null; umount -R \"\$c/proc\" 2>/dev/null; umount -R \"\$c/boot\" 2>/dev/null" EXIT
        mount -o "$mode" "$dev" "$c/boot"
        mount -t proc proc "$c/proc"
        [ -z "${KIT_PROC_CMDLINE-}" ] || mount --bind "$KIT_PROC_CMDLINE" "$c/proc/cmdline"
        mount --rbind /dev "$c/dev"
        mount -t sysfs sysfs "$c/sys"
        if [ -n "${KIT_ESP_DEV-}" ]; then
            mkdir -p "$c/boot/efi"
            mount "$KIT_ESP_DEV" "$c/boot/efi"
        fi
        # Firmware variables: a directory of files standing for efivarfs.
        if [ -n "${KIT_EFIVARS-}" ]; then
            mount -t tmpfs tmpfs "$c/sys/firmware"
            mkdir -p "$c/sys/firmware/efi/efivars"
            mount --bind "$KIT_EFIVARS" "$c/sys/firmware/efi/efivars"
        fi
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
# The running command line only where no loader of the kit started the
# system (UEFI without its LoaderImageIdentifier): under a BIOS it cannot be
# told what a boot-once command added, and an empty one says nothing.
mkdir -p novars
echo "BOOT_IMAGE=/vmlinuz-x root=/dev/vda1  initrd=/initrd.img ro  quiet" >proc-cmdline
KIT_EFIVARS=$PWD/novars in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-6-proc "/boot/vmlinuz-$old" ||
    fail "the hook for 6.1.0-6-proc"
[ "$(options_of 6.1.0-6-proc)" = "root=/dev/vda1 ro quiet" ] || fail "options from /proc/cmdline: $(options_of 6.1.0-6-proc)"
: >empty-cmdline
for how in bios:proc-cmdline uefi:empty-cmdline; do
    rc=0
    if [ "${how%%:*}" = bios ]; then
        err=$(KIT_PROC_CMDLINE=$PWD/${how#*:} in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-8-none "/boot/vmlinuz-$old" 2>&1) || rc=$?
    else
        err=$(KIT_EFIVARS=$PWD/novars KIT_PROC_CMDLINE=$PWD/${how#*:} in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-8-none "/boot/vmlinuz-$old" 2>&1) || rc=$?
    fi
    [ "$rc" != 0 ] && grep -q "^tarvoken-kernel-hook: no kernel command line for 6.1.0-8-none: write it into /etc/kernel/cmdline" <<<"$err" ||
        fail "$how: no command line known: status $rc: $err"
    ! in_chroot test -e "$E/debian-6.1.0-8-none.conf" || fail "$how: an entry without options"
done
for v in 6.1.0-5-next 6.1.0-6-proc; do
    in_chroot /etc/kernel/postrm.d/zz-tarvoken "$v" "/boot/vmlinuz-$old" || fail "postrm for $v"
done
in_chroot mv /etc/kernel/cmdline.away /etc/kernel/cmdline
unset KIT_PROC_CMDLINE
echo "ok: options from the running kernel's entry, else the running command line of a system the kit did not start, else a refusal"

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
# 6. The UEFI setup: the kit in EFI/BOOT of the ESP (esp.img's partition at
# /boot/efi), the firmware started from there (LoaderDevicePartUUID and
# LoaderImageIdentifier as the EFI loader leaves them), and the older
# installation in /boot/tarvoken still on /boot's file system.
attach boot.img
ESP_LOOP=$(losetup -P -f --show esp.img) || fail "losetup -P esp.img"
loops+=("$ESP_LOOP")
# (This host's kernel reads no GPT itself: partx adds the partition.)
[ -b "${ESP_LOOP}p1" ] || partx -a "$ESP_LOOP" 2>/dev/null || :
[ -b "${ESP_LOOP}p1" ] || fail "no partition device ${ESP_LOOP}p1"
export KIT_ESP_DEV=${ESP_LOOP}p1
mkdir -p vars
guid=4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
# set_var NAME TEXT: a Boot Loader Interface variable as efivarfs shows it
# (attributes, then UTF-16LE with its NUL).
set_var() { { printf '\006\000\000\000'; printf '%s\0' "$2" | iconv -f UTF-8 -t UTF-16LE; } >"vars/$1-$guid"; }
set_var LoaderDevicePartUUID 3F2A6C1E-8B4D-4E7A-9C05-1D2E3F405A6B
set_var LoaderImageIdentifier '\EFI\BOOT\BOOTX64.EFI'
export KIT_EFIVARS=$PWD/vars
install -D "$KIT_QUINTARO" "$c/usr/sbin/quintaro"
ldd "$KIT_QUINTARO" | awk '$3 ~ /^\// {print $3}' | while read -r lib; do
    [ -e "$c$lib" ] || install -D "$lib" "$c$lib"
done
install -D -m 755 "$hook" "$c/etc/initramfs/post-update.d/zz-tarvoken"
starts=$(in_chroot "$status_path" --firmware-starts) || fail "--firmware-starts: status $?"
[ "$starts" = /boot/efi/EFI/BOOT ] || fail "--firmware-starts said '$starts'"
st=$(in_chroot "$status_path" /boot/tarvoken 2>/dev/null || :)
grep -qxF "firmware starts: /boot/efi/EFI/BOOT (not this installation: its loader does not read this ADV)" <<<"$st" ||
    { echo "$st"; fail "quintaro-status on the installation not started"; }
st=$(in_chroot "$status_path" /boot/efi/EFI/BOOT 2>/dev/null || :)
grep -qxF "firmware starts: /boot/efi/EFI/BOOT (this installation)" <<<"$st" ||
    { echo "$st"; fail "quintaro-status on the installation started"; }
json=$(in_chroot "$status_path" --json /boot/tarvoken 2>/dev/null || :)
python3 -c 'import json, sys
f = json.loads(sys.argv[1])["firmware_starts"]
sys.exit(f != {"known": True, "directory": "/boot/efi/EFI/BOOT", "this_installation": False})' "$json" ||
    fail "--json firmware_starts: $json"
# An ADV edit of the installation the firmware does not start: refused,
# naming the one it starts, and the ADV unchanged; --not-started makes it.
rc=0
err=$(in_chroot quintaro --once=rescue /boot/tarvoken 2>&1) || rc=$?
[ "$rc" != 0 ] && grep -qF "the firmware starts the installation in /boot/efi/EFI/BOOT, not the one in /boot/tarvoken" <<<"$err" ||
    fail "--once on the installation not started: status $rc: $err"
in_chroot "$status_path" /boot/tarvoken 2>/dev/null | grep -q 'rescue' && fail "the refused --once changed the ADV"
in_chroot quintaro --once=rescue --not-started /boot/tarvoken >/dev/null 2>&1 || fail "--once --not-started"
in_chroot "$status_path" /boot/tarvoken 2>/dev/null | grep -q 'rescue' || fail "--once --not-started changed nothing"
in_chroot quintaro --clear-once --not-started /boot/tarvoken >/dev/null 2>&1 || fail "--clear-once --not-started"
in_chroot quintaro --once=rescue /boot/efi/EFI/BOOT >/dev/null 2>&1 || fail "--once on the installation started"
in_chroot quintaro --clear-once /boot/efi/EFI/BOOT >/dev/null 2>&1 || fail "--clear-once on the installation started"
echo "ok: the installation the firmware starts is named; an ADV edit of another one is refused"

# Under a BIOS: what each disk's boot record starts (the ESP's disk: the
# partition with the legacy BIOS bootable attribute, once it has it).
bios_line() {
    KIT_EFIVARS= in_chroot "$status_path" "$1" 2>/dev/null | grep '^firmware starts: ' || :
}
bios="firmware starts: cannot tell: started by a BIOS, which leaves no word of it"
[ "$(bios_line /boot/tarvoken)" = "$bios; the disk starts this file system's boot sector" ] ||
    fail "BIOS, whole disk: $(bios_line /boot/tarvoken)"
[ "$(bios_line /boot/efi/EFI/BOOT)" = "$bios; the master boot record of $ESP_LOOP starts no partition (none is marked)" ] ||
    fail "BIOS, none marked: $(bios_line /boot/efi/EFI/BOOT)"
rc=0
KIT_EFIVARS= in_chroot "$status_path" --firmware-starts /boot/efi >/dev/null || rc=$?
[ "$rc" = 1 ] || fail "BIOS, none marked: --firmware-starts status $rc"
sfdisk -q --part-attrs "$ESP_LOOP" 1 LegacyBIOSBootable 2>/dev/null || fail "sfdisk --part-attrs"
# (Its re-read of the table dropped the partition again.)
[ -b "${ESP_LOOP}p1" ] || partx -a "$ESP_LOOP" 2>/dev/null || :
[ -b "${ESP_LOOP}p1" ] || fail "no partition device ${ESP_LOOP}p1 after sfdisk"
[ "$(bios_line /boot/efi/EFI/BOOT)" = "$bios; the master boot record of $ESP_LOOP starts this partition" ] ||
    fail "BIOS, marked: $(bios_line /boot/efi/EFI/BOOT)"
[ "$(KIT_EFIVARS= in_chroot "$status_path" --firmware-starts /boot/efi)" = /boot/efi ] || fail "BIOS, marked: --firmware-starts"
echo "ok: under a BIOS, what each disk's boot record starts"

# The machine owner's key: Debian's snakeoil key, decrypted; with tries.
sb=$c/etc/quintaro/secureboot
mkdir -p "$sb"
openssl rsa -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil -out "$sb/db.key" 2>/dev/null ||
    fail "openssl could not decrypt the snakeoil key"
chmod 600 "$sb/db.key"
cp /usr/share/ovmf/PkKek-1-snakeoil.pem "$sb/db.crt"
for tool in sbsign; do
    install -D "$(command -v $tool)" "$c/usr/bin/$tool"
    ldd "$(command -v $tool)" | awk '$3 ~ /^\// {print $3}' | while read -r lib; do
        [ -e "$c$lib" ] || install -D "$lib" "$c$lib"
    done
done
echo 3 >"$c/etc/kernel/tries"
in_chroot dpkg -i /tmp/kernel.deb >dpkg-esp.log 2>&1 || { cat dpkg-esp.log; fail "dpkg -i $package with the ESP"; }
EE=/boot/efi/loader/entries
copies=/$machine_id/$version
want=$(printf '%s\n' "# tarvoken-kernel-hook $version" "title      Debian GNU/Linux 12 (bookworm), Linux $version" \
    "version    $version" "machine-id $machine_id" "sort-key   debian" "linux      $copies/linux" \
    "initrd     $copies/initrd" "options    $options")
got=$(in_chroot cat "$EE/debian-$version+3.conf") || { in_chroot ls -R /boot/efi; fail "no entry $EE/debian-$version+3.conf"; }
[ "$got" = "$want" ] || { printf 'got:\n%s\nwanted:\n%s\n' "$got" "$want"; fail "the entry on the ESP"; }
in_chroot cat "/boot/efi$copies/linux" >signed.efi
sbverify --cert "$sb/db.crt" signed.efi >/dev/null 2>&1 || fail "sbverify does not accept the signed copy"
in_chroot cmp -s "/boot/efi$copies/initrd" "/boot/initrd.img-$version" || fail "the initrd copy differs"
in_chroot dpkg --verify "$package" >verify.log 2>&1 && [ ! -s verify.log ] || { cat verify.log; fail "dpkg --verify $package"; }
st=$(in_chroot "$status_path" /boot/efi/EFI/BOOT 2>/dev/null) || { echo "$st"; fail "quintaro-status on the ESP: not boots"; }
grep -qF "debian-$version+3" <<<"$st" || { echo "$st"; fail "quintaro-status does not list the new entry"; }
echo "ok: dpkg -i in the UEFI setup: the entry on the ESP, the kernel signed beside it, the package intact"

# A new initrd (initramfs-tools' post-update.d) replaces the copy.
in_chroot sh -ec 'echo newer >>"/boot/initrd.img-$1"' sh "$version"
in_chroot /etc/initramfs/post-update.d/zz-tarvoken "$version" "/boot/initrd.img-$version" || fail "post-update.d hook"
in_chroot cmp -s "/boot/efi$copies/initrd" "/boot/initrd.img-$version" || fail "the initrd copy did not follow"
echo "ok: the initrd copy follows update-initramfs"

# The entry after the loader counted a try, and after it was blessed: the
# next run of the hook replaces it.
for name in "debian-$version+1-2.conf" "debian-$version.conf"; do
    in_chroot sh -ec 'cd "$1" && mv -- debian-"$2"*.conf "$3"' sh "$EE" "$version" "$name"
    in_chroot /etc/kernel/postinst.d/zz-tarvoken "$version" "/boot/vmlinuz-$version" || fail "the hook over $name"
    [ "$(in_chroot ls "$EE")" = "debian-$version+3.conf" ] || fail "over $name: $(in_chroot ls "$EE")"
done
echo "ok: an entry with a counter, or blessed, is replaced"

# Refusals: a key others can read, no sbsign, tries that are no number.
refused() {
    local what=$1 want=$2 rc=0 err
    err=$(in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-9-refused "/boot/vmlinuz-$version" 2>&1) || rc=$?
    [ "$rc" != 0 ] && grep -qF -- "$want" <<<"$err" || fail "$what: status $rc: $err"
    ! in_chroot test -e "$EE/debian-6.1.0-9-refused+3.conf" || fail "$what: an entry was written"
}
chmod 644 "$sb/db.key"
refused "a readable key" "/etc/quintaro/secureboot/db.key can be read by others than its owner (mode 644)"
chmod 600 "$sb/db.key"
mv "$c/usr/bin/sbsign" "$c/usr/bin/sbsign.away"
refused "no sbsign" "sbsign is missing to sign /boot/vmlinuz-$version (apt-get install sbsigntool)"
mv "$c/usr/bin/sbsign.away" "$c/usr/bin/sbsign"
echo 3x >"$c/etc/kernel/tries"
refused "bad tries" "/etc/kernel/tries does not hold a number of tries ('3x')"
rm -f "$c/etc/kernel/tries" "$sb/db.key" "$sb/db.crt"
echo "ok: an unsafe key, a missing sbsign and bad tries are refused"

# The options of the entry the loader booted (LoaderEntrySelected), not the
# running command line with what a boot-once command added.
set_var LoaderEntrySelected "debian-$version"
mv "$c/etc/kernel/cmdline" "$c/etc/kernel/cmdline.away"
echo "root=/dev/vda1 ro quiet single" >proc-cmdline
KIT_PROC_CMDLINE=$PWD/proc-cmdline in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-7-next "/boot/vmlinuz-$version" ||
    fail "the hook with LoaderEntrySelected"
[ "$(in_chroot sed -n 's/^options *//p' "$EE/debian-6.1.0-7-next.conf")" = "$options" ] ||
    fail "options not those of the booted entry: $(in_chroot cat "$EE/debian-6.1.0-7-next.conf")"
in_chroot /etc/kernel/postrm.d/zz-tarvoken 6.1.0-7-next "/boot/vmlinuz-$version" || fail "postrm for 6.1.0-7-next"
# An entry the loader made itself (no file): never the running command line
# of a system the kit's loader started.
set_var LoaderEntrySelected auto-efi-shell
rc=0
err=$(KIT_PROC_CMDLINE=$PWD/proc-cmdline in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-7-next "/boot/vmlinuz-$version" 2>&1) || rc=$?
[ "$rc" != 0 ] && grep -qF "no kernel command line for 6.1.0-7-next: write it into /etc/kernel/cmdline" <<<"$err" ||
    fail "booted from an entry without a file: status $rc: $err"
rm -f "vars/LoaderEntrySelected-$guid"
echo "ok: options of the entry the loader booted, never the command line it started"

# os-release and /etc/kernel/cmdline read as their formats say.
cp "$c/etc/os-release" os-release.saved
rm -f "$c/etc/os-release"
printf '%s\n' 'ID=.hidden' 'PRETTY_NAME="Kit \"Test\" \$HOME \\ x"' >"$c/etc/os-release"
printf '%s\n' '# the kernel command line' 'root=/dev/vda1 ro' '  # indented comment' 'quiet' >"$c/etc/kernel/cmdline"
err=$(in_chroot /etc/kernel/postinst.d/zz-tarvoken 6.1.0-10-fmt "/boot/vmlinuz-$version" 2>&1) || fail "the hook on odd files: $err"
grep -qF "the ID '.hidden' of os-release is not one" <<<"$err" || fail "no word of the bad ID: $err"
f=$EE/linux-6.1.0-10-fmt.conf
[ "$(in_chroot sed -n 's/^title *//p' "$f")" = 'Kit "Test" $HOME \ x, Linux 6.1.0-10-fmt' ] ||
    fail "title: $(in_chroot cat "$f")"
[ "$(in_chroot sed -n 's/^options *//p' "$f")" = "root=/dev/vda1 ro quiet" ] || fail "options: $(in_chroot cat "$f")"
in_chroot /etc/kernel/postrm.d/zz-tarvoken 6.1.0-10-fmt "/boot/vmlinuz-$version" || fail "postrm for 6.1.0-10-fmt"
cp os-release.saved "$c/etc/os-release"
mv "$c/etc/kernel/cmdline.away" "$c/etc/kernel/cmdline"
echo "ok: os-release's quoting, a bad ID and comments of /etc/kernel/cmdline"

# Purged: the entry and its copies are gone, and so is the entry an
# earlier run under a BIOS wrote for /boot's installation.
KIT_EFIVARS= in_chroot /etc/kernel/postinst.d/zz-tarvoken "$version" "/boot/vmlinuz-$version" || fail "the hook under a BIOS"
in_chroot test -e "$E/debian-$version.conf" || fail "under a BIOS: no entry in $E"
in_chroot dpkg --purge "$package" >dpkg-purge2.log 2>&1 || { cat dpkg-purge2.log; fail "dpkg --purge with the ESP"; }
[ -z "$(in_chroot ls "$EE")" ] && ! in_chroot test -e "/boot/efi/$machine_id" ||
    fail "after the purge: $(in_chroot ls -R /boot/efi/loader "/boot/efi/$machine_id" 2>&1)"
! in_chroot test -e "$E/debian-$version.conf" || fail "after the purge: the entry in $E is still there"
echo "ok: dpkg --purge removes the entries and the copies on the ESP"
unset KIT_ESP_DEV KIT_EFIVARS

# cmake --install with the default prefix puts the hooks where Debian runs them.
DESTDIR=$PWD/stage cmake --install "$KIT_BUILD_DIR" --prefix /usr/local >/dev/null || fail "cmake --install"
for d in kernel/postinst.d kernel/postrm.d initramfs/post-update.d; do
    [ -x "stage/etc/$d/zz-tarvoken" ] || fail "cmake --install: no stage/etc/$d/zz-tarvoken"
done
rm -rf stage
echo "ok: cmake --install puts the hooks into /etc"
rm -rf "$c"
echo "kernel_hooks: all as expected"
