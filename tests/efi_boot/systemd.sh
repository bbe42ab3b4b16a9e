#!/bin/bash
# The EFI loader under OVMF starting a Debian 12 system with systemd as
# PID 1 (dbus, logind): systemd-analyze shows the firmware's and the
# loader's time, and systemctl reboot --boot-loader-entry=rescue.conf
# --boot-loader-menu=7 (through logind) boots rescue once, then shows the
# menu for 7 s once. The variables stay in one store across the three
# boots. Everything is made on the host (mtools, mkfs.ext4 -d); nothing is
# mounted.
#   systemd.sh EFI_IMAGE BOOT_VM
set -euo pipefail
efi=$(realpath "${1:?usage: systemd.sh EFI_IMAGE BOOT_VM}") vm=$(realpath "${2:?}")
cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest}
fail() { echo "efi_boot.systemd: $*"; exit 1; }
for f in "$efi" "$vm" /bin/busybox; do [ -f "$f" ] || fail "missing $f"; done
for t in mkfs.fat mmd mcopy sfdisk mkfs.ext4 cpio dpkg; do
    command -v $t >/dev/null || fail "missing $t (run scripts/install-packages)"
done
system=$(cat "$cache/bli-system" 2>/dev/null) && [ -f "$system" ] ||
    fail "no Debian 12 system with systemd in $cache (run scripts/bli-fetch)"
version=$(cat "$cache/bli-systemd") || fail "no systemd-boot package in $cache (run scripts/bli-fetch)"
kernel_dir=$cache/$(cat "$cache/current")
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d /tmp/kit-efi-systemd.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The root file system: the system, the test unit, bootctl for its report.
mkdir root
tar -xf "$system" -C root
dpkg -x "$cache/debs/systemd-boot_${version//:/%3a}_amd64.deb" sd
cp sd/usr/bin/bootctl root/usr/bin/
cat >root/usr/local/bin/bli-test <<'TEST'
#!/bin/sh
systemctl is-system-running --wait >/dev/null
echo "== systemd-analyze"
systemd-analyze 2>&1
echo "== bootctl"
bootctl --no-pager status 2>&1 | sed -n '/^Current Boot Loader:/,/^$/p'
echo "== reboot"
systemctl reboot --boot-loader-entry=rescue.conf --boot-loader-menu=7 && echo "reboot asked" ||
    systemctl poweroff
TEST
chmod 755 root/usr/local/bin/bli-test
cat >root/etc/systemd/system/bli-test.service <<'UNIT'
[Unit]
Description=Boot loader interface test
After=systemd-logind.service dbus.service systemd-user-sessions.service
[Service]
Type=simple
StandardOutput=journal+console
StandardError=journal+console
ExecStart=/usr/local/bin/bli-test
UNIT
mkdir -p root/etc/systemd/system/multi-user.target.wants
ln -s /dev/null root/etc/systemd/system/serial-getty@ttyS0.service # it would take the console
ln -s ../bli-test.service root/etc/systemd/system/multi-user.target.wants/bli-test.service
echo bli-test >root/etc/hostname
# The EFI system partition at /efi, where logind finds the entries.
mkdir -p root/efi root/etc/systemd/system/systemd-logind.service.d
echo "/dev/sda1 /efi vfat defaults 0 0" >root/etc/fstab
printf '[Service]\nEnvironment=SYSTEMD_RELAX_ESP_CHECKS=1\n' >root/etc/systemd/system/systemd-logind.service.d/esp.conf
truncate -s 1G root.img
mkfs.ext4 -q -F -d root root.img

# The initramfs: the disk, ext4, FAT and efivarfs modules (the system has
# none), then systemd from sda2; and
# the rescue entry's, which says what it got.
mkdir -p init/bin init/dev init/proc init/sys init/root kernel
dpkg -x "$cache/debs/$(cat "$kernel_dir/package")_"*.deb kernel
mods="scsi_common scsi_mod libata ata_piix crct10dif_common crc-t10dif crc64 crc64-rocksoft t10-pi sd_mod crc16 mbcache jbd2 crc32c_generic ext4 efivarfs fat vfat nls_cp437 nls_ascii"
for m in $mods; do
    f=$(find kernel/lib/modules -name "$m.ko" | head -n 1)
    [ -n "$f" ] || fail "no module $m in the guest's kernel package"
    cp "$f" init/
done
cp /bin/busybox init/bin/
cat >init/init <<INIT
#!/bin/busybox sh
b=/bin/busybox
\$b mount -t proc proc /proc
\$b mount -t devtmpfs dev /dev
for m in $mods; do \$b insmod /\$m.ko 2>/dev/null; done
i=0
while [ ! -b /dev/sda2 ] && [ \$i -lt 100 ]; do \$b sleep 0.1; i=\$((i + 1)); done
\$b mount -t ext4 -o rw /dev/sda2 /root || { echo "cannot mount the root"; \$b poweroff -f; }
\$b umount /proc
\$b umount /dev
exec \$b switch_root /root /sbin/init
INIT
chmod 755 init/init
(cd init && find . | cpio -o -H newc --quiet | gzip -1) >sdinit.img
mkdir -p echo/bin echo/proc
cp /bin/busybox echo/bin/
printf '#!/bin/busybox sh\n/bin/busybox mount -t proc proc /proc\necho "cmdline: $(/bin/busybox cat /proc/cmdline)"\n/bin/busybox poweroff -f\n' >echo/init
chmod 755 echo/init
(cd echo && find . | cpio -o -H newc --quiet | gzip -1) >echo.img

# The EFI system partition and the disk.
mkdir entries
printf 'title Debian with systemd\nsort-key a-sd\nlinux /boot/vmlinuz\ninitrd /boot/sdinit.img\noptions console=ttyS0 rw quiet panic=-1\n' >entries/sd.conf
printf 'title Rescue\nsort-key b-rescue\nlinux /boot/vmlinuz\ninitrd /boot/echo.img\noptions console=ttyS0 quiet panic=-1 kit.entry=rescue\n' >entries/rescue.conf
printf 'default sd.conf\ntimeout 0\n' >loader.conf
truncate -s 64M esp.img
mkfs.fat -F 32 -h 2048 esp.img >/dev/null
mmd -i esp.img ::/EFI ::/EFI/BOOT ::/boot ::/loader ::/loader/entries
mcopy -i esp.img "$efi" ::/EFI/BOOT/BOOTX64.EFI
mcopy -i esp.img "$kernel_dir/vmlinuz" sdinit.img echo.img ::/boot/
mcopy -i esp.img loader.conf ::/loader/
mcopy -i esp.img entries/*.conf ::/loader/entries/
truncate -s 1100M disk.img
printf 'label: gpt\nstart=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nstart=133120, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' |
    sfdisk -q disk.img
dd if=esp.img of=disk.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
dd if=root.img of=disk.img bs=512 seek=133120 conv=notrunc,sparse 2>/dev/null

boot() {
    local n=$1
    shift
    if ! "$vm" disk.img --uefi --keep-vars vars.fd --memory 1024 --timeout 400 --until "" "$@" >"boot$n.raw"; then
        tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g'
        fail "boot $n did not end"
    fi
    tr -d '\r' <"boot$n.raw" | sed 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g' | sed 's/ *$//' >"boot$n.txt"
}
expect() { grep -qE -- "$2" "boot$1.txt" || { cat "boot$1.txt"; fail "boot $1: nothing like '$2'"; }; }
started=$(date +%s)
boot 1
# The unit's lines come through the kernel's console, "[ TIME] bli-test[PID]: " first.
expect 1 'bli-test\[[0-9]+\]: Startup finished in .* \(firmware\) \+ .* \(loader\) \+ .* \(kernel\) \+ .* \(userspace\)'
expect 1 'bli-test\[[0-9]+\]: +Product: TARVOKEN [0-9.]+$'
expect 1 'bli-test\[[0-9]+\]: reboot asked$'
echo "ok: systemd-analyze shows the loader's time; systemctl reboot asked for rescue.conf ($(($(date +%s) - started)) s)"
boot 2
expect 2 '^LoaderEntryOneShot: rescue$'
expect 2 'kit.entry=rescue$'
boot 3 --step "Booting the selected entry in 7 s." 2
expect 3 'kit.entry=rescue$'
echo "ok: rescue once, then the menu for 7 s ($(($(date +%s) - started)) s in all)"
