# Sourced by check.sh after its boots, on the same disk: the boot loader
# interface under OVMF (the variables kept in one store across the boots),
# boot counting and the fall-back to the next entry under OVMF and
# SeaBIOS. Entries added to the EFI system partition with mtools:
#   vars+3    its init prints the loader's variables from efivarfs, runs
#             Debian's bootctl status and list and systemd-bless-boot good,
#             and sets with bootctl the one-shot entry (rescue), the
#             one-shot timeout (7 s), the default (bad) and the timeout (4 s)
#   bad+2     Debian's kernel whose init exits at once (a panic, panic=-1)
#   nokernel  a kernel file that is missing
#  9. UEFI: loader.conf's default vars+3 boots (renamed vars+2-1 on the
#     way, which systemd-bless-boot good renames vars.conf); the variables
#     are read and set from Linux.
# 10. UEFI: LoaderEntryOneShot boots rescue without a menu.
# 11. UEFI: LoaderConfigTimeoutOneShot shows the menu for 7 s with bad
#     (LoaderEntryDefault) selected; Enter: bad's first try (bad+1-1).
# 12. UEFI: the menu for 4 s (LoaderConfigTimeout), then bad's second try
#     (bad+0-2).
# 13. UEFI: bad has no tries left: it is last, and nokernel, now first,
#     is the default; it cannot be started, and debian, next in the menu,
#     boots by itself.
# 14-15. SeaBIOS: bad+2 again, its two tries kept in the ADV (the BIOS
#     loader writes no file system).
# 16. SeaBIOS: bad has no tries left: it is last, and nokernel, now first,
#     is the default; it cannot be started, and debian, next in the menu,
#     boots by itself.
# 17. UEFI: good+2 boots (renamed good+1-1, marked in the ADV as started);
#     in the guest the package's bless-boot then renames it good.conf, and
#     a second run finds nothing left to do.
[ -x /bin/busybox ] || fail "missing /bin/busybox (package busybox-static)"
cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest}
efivarfs=$cache/$(cat "$cache/current")/modules/efivarfs.ko
[ -f "$efivarfs" ] || fail "missing $efivarfs (run scripts/guest-fetch)"
bli_dir=bli.d
rm -rf "$bli_dir" vars.fd
mkdir -p "$bli_dir/vars/bin" "$bli_dir/vars/dev" "$bli_dir/vars/proc" "$bli_dir/vars/sys" \
    "$bli_dir/vars/tmp" "$bli_dir/dying/bin" "$bli_dir/dying/dev"
for d in vars dying; do
    cp /bin/busybox "$bli_dir/$d/bin/busybox"
    mknod "$bli_dir/$d/dev/console" c 5 1
done
cat >"$bli_dir/vars/init" <<'INIT'
#!/bin/busybox sh
b=/bin/busybox
$b mount -t proc proc /proc
$b mount -t sysfs sys /sys
$b insmod /efivarfs.ko
$b mount -t efivarfs efivarfs /sys/firmware/efi/efivars
g=4a67b082-0a4c-41cf-b6c7-440b29bb8c4f
d=/sys/firmware/efi/efivars
for v in LoaderInfo LoaderFirmwareInfo LoaderFirmwareType LoaderDevicePartUUID \
         LoaderImageIdentifier LoaderEntries LoaderEntrySelected LoaderBootCountPath \
         LoaderTimeInitUSec LoaderTimeMenuUSec LoaderTimeExecUSec; do
    if [ -f $d/$v-$g ]; then
        # UTF-16 characters (ASCII here), each string's NUL as a blank.
        echo "var $v: $($b tail -c +5 $d/$v-$g | $b od -An -v -tu2 |
            $b awk '{ for (i = 1; i <= NF; i++) printf("%s", $i == 0 ? " " : sprintf("%c", $i)) }' |
            $b sed 's/ $//')"
    else
        echo "var $v: absent"
    fi
done
echo "var LoaderFeatures: $($b tail -c 8 $d/LoaderFeatures-$g | $b od -An -tx1 | $b tr -d ' \n')"
# systemd's tools, on the EFI system partition (sda1).
$b mount -t devtmpfs dev /dev
for m in $($b cat /modules); do $b insmod /$m.ko; done
i=0
while [ ! -b /dev/sda1 ] && [ $i -lt 50 ]; do $b sleep 0.1; i=$((i + 1)); done
$b mount -t vfat /dev/sda1 /efi || echo "cannot mount the EFI system partition"
export SYSTEMD_RELAX_ESP_CHECKS=1 SYSTEMD_COLORS=0 SYSTEMD_PAGER=cat
echo "== bootctl status"
/bin/bootctl --esp-path=/efi --no-pager status 2>&1
echo "== bootctl list"
/bin/bootctl --esp-path=/efi --no-pager list 2>&1
echo "== systemd-bless-boot"
/bin/systemd-bless-boot --path=/efi status 2>&1
/bin/systemd-bless-boot --path=/efi good 2>&1 && echo "systemd-bless-boot good: done"
# As systemctl reboot --boot-loader-entry=rescue.conf and
# --boot-loader-menu=7 would, and the default and the countdown from now on.
/bin/bootctl set-oneshot rescue.conf && echo "set: oneshot rescue.conf"
/bin/bootctl set-timeout-oneshot 7 && echo "set: timeout-oneshot 7"
/bin/bootctl set-default bad.conf && echo "set: default bad.conf"
/bin/bootctl set-timeout 4 && echo "set: timeout 4"
echo "== end"
$b umount /efi
$b poweroff -f
INIT
cp "$efivarfs" "$bli_dir/vars/efivarfs.ko"
# Debian 12's bootctl and systemd-bless-boot (scripts/bli-fetch), unpacked
# as tools, with the libraries they link; the disk and FAT modules so that
# they find the EFI system partition.
systemd_version=$(cat "$cache/bli-systemd" 2>/dev/null) || fail "no systemd-boot package in $cache (run scripts/bli-fetch)"
for p in systemd-boot libsystemd-shared; do
    dpkg -x "$cache/debs/${p}_${systemd_version//:/%3a}_amd64.deb" "$bli_dir/sd" ||
        fail "cannot unpack $p (run scripts/bli-fetch)"
done
tools="$bli_dir/sd/usr/bin/bootctl $bli_dir/sd/lib/systemd/systemd-bless-boot"
mkdir -p "$bli_dir/vars/usr/lib/x86_64-linux-gnu/systemd" "$bli_dir/vars/efi" "$bli_dir/vars/run"
cp $tools "$bli_dir/vars/bin/"
cp "$bli_dir/sd/usr/lib/x86_64-linux-gnu/systemd/libsystemd-shared-"*.so "$bli_dir/vars/usr/lib/x86_64-linux-gnu/systemd/"
for lib in $(LD_LIBRARY_PATH="$bli_dir/sd/usr/lib/x86_64-linux-gnu/systemd" ldd $tools |
             awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/lib64\// { print $1 }' | sort -u); do
    mkdir -p "$bli_dir/vars$(dirname "$lib")"
    cp -L "$lib" "$bli_dir/vars$lib"
done
dpkg -x "$cache/debs/$(cat "$cache/$(cat "$cache/current")/package")_"*.deb "$bli_dir/kernel" ||
    fail "cannot unpack the guest's kernel package"
mods="scsi_common scsi_mod libata ata_piix crct10dif_common crc-t10dif crc64 crc64-rocksoft t10-pi sd_mod fat vfat nls_cp437 nls_ascii"
for m in $mods; do
    f=$(find "$bli_dir/kernel/lib/modules" -name "$m.ko" | head -n 1)
    [ -n "$f" ] || fail "no module $m in the guest's kernel package"
    cp "$f" "$bli_dir/vars/$m.ko"
done
echo "$mods" >"$bli_dir/vars/modules"
printf '#!/bin/busybox sh\necho "KIT DYING INIT"\nexit 1\n' >"$bli_dir/dying/init"
chmod 755 "$bli_dir/vars/init" "$bli_dir/dying/init"
for d in vars dying; do
    (cd "$bli_dir/$d" && find . | cpio -o -H newc --quiet | gzip -1) >"$bli_dir/$d.img"
done
esp=disk.img@@1M
mcopy -o -i $esp "$bli_dir/vars.img" "$bli_dir/dying.img" ::/boot/ || fail "cannot copy the initrds"
bli_entry() { # NAME SORT-KEY INITRD [LINUX]
    printf 'title %s\nsort-key %s\nlinux %s\ninitrd /boot/%s\noptions console=ttyS0 quiet panic=-1\n' \
        "$1" "$2" "${4:-/boot/vmlinuz}" "$3" >"$bli_dir/$1.conf"
    mcopy -o -i $esp "$bli_dir/$1.conf" ::/loader/entries/ || fail "cannot copy $1.conf"
}
bli_conf() {
    printf '%s\n' "$@" >"$bli_dir/loader.conf"
    mcopy -o -i $esp "$bli_dir/loader.conf" ::/loader/ || fail "cannot copy loader.conf"
}
bli_entry vars+3 x-vars vars.img
bli_entry bad+2 0-bad dying.img
bli_entry nokernel 0-nokernel initrd.img /boot/vmlinuz-missing
bli_conf "default vars.conf" "timeout 0"
uuid=$(sfdisk -J disk.img | tr -d ' \n' | grep -o '"uuid":"[^"]*"' | head -1 | cut -d'"' -f4)
[ -n "$uuid" ] || fail "no partition UUID for the EFI system partition"

started=$(date +%s)
boot 9 --uefi --keep-vars vars.fd
grep -qE '^var LoaderInfo: TARVOKEN [0-9.]+$' boot9.txt || { cat boot9.txt; fail "boot 9: LoaderInfo"; }
grep -qE '^var LoaderFirmwareType: UEFI [0-9]+\.[0-9]{2}$' boot9.txt || { cat boot9.txt; fail "boot 9: LoaderFirmwareType"; }
grep -qE '^var LoaderFirmwareInfo: EDK II [0-9]+\.[0-9]{2}$' boot9.txt || { cat boot9.txt; fail "boot 9: LoaderFirmwareInfo"; }
expect 9 "var LoaderDevicePartUUID: ${uuid^^}"
expect 9 'var LoaderImageIdentifier: \EFI\BOOT\BOOTX64.EFI'
expect 9 "var LoaderEntries: bad.conf nokernel.conf debian.conf rescue.conf broken.conf notefi.conf noinitrd.conf xboot.conf btrfs.conf dup.conf vars.conf program.conf auto-reboot-to-firmware-setup"
expect 9 "var LoaderEntrySelected: vars.conf"
expect 9 'var LoaderBootCountPath: \loader\entries\vars+2-1.conf'

expect 9 "var LoaderFeatures: 3f03000000000000"
times=($(sed -n 's/^var LoaderTime\(Init\|Menu\|Exec\)USec: \([0-9]*\)$/\2/p' boot9.txt))
[ ${#times[@]} = 3 ] && ((times[0] > 0 && times[0] <= times[1] && times[1] <= times[2])) ||
    { cat boot9.txt; fail "boot 9: the loader's times: ${times[*]}"; }
grep -qE '^ *Product: TARVOKEN [0-9.]+$' boot9.txt || { cat boot9.txt; fail "boot 9: bootctl status names no TARVOKEN"; }
for f in "Boot counting" "Menu timeout control" "One-shot menu timeout control" "Default entry control" \
         "One-shot entry control" "Support for XBOOTLDR partition" "Support Type #1 sort-key field" \
         "Support @saved pseudo-entry" "Boot loader sets ESP information"; do
    grep -qE "✓ $f\$" boot9.txt || { cat boot9.txt; fail "boot 9: bootctl status: no feature '$f'"; }
done
grep -qE "^ *ESP: /dev/disk/by-partuuid/${uuid,,}\$" boot9.txt || { cat boot9.txt; fail "boot 9: bootctl status: the ESP"; }
grep -qE '^ *File: └─/EFI/BOOT/BOOTX64.EFI$' boot9.txt || { cat boot9.txt; fail "boot 9: bootctl status: the loader's file"; }
sed -n '/^== bootctl list$/,/^== systemd-bless-boot$/p' boot9.txt >list9.txt
grep -qE '^ *title: vars\+3 \((default|selected)\) \((default|selected)\)$' list9.txt ||
    { cat list9.txt; fail "boot 9: bootctl list: vars is not the default and selected entry"; }
grep -qE '^ *source: /efi/loader/entries/vars\+2-1.conf$' list9.txt && grep -qE '^ *tries: 2 left; 1 done$' list9.txt ||
    { cat list9.txt; fail "boot 9: bootctl list: not the tries of vars+2-1.conf"; }
grep -qE '^ *id: bad.conf$' list9.txt || { cat list9.txt; fail "boot 9: bootctl list: no bad.conf"; }
expect_in 9 "Marked boot as 'good'."
for x in "oneshot rescue.conf" "timeout-oneshot 7" "default bad.conf" "timeout 4"; do
    expect 9 "set: $x"
done

boot 10 --uefi --keep-vars vars.fd
expect 10 "LoaderEntryOneShot: rescue"
expect_none 10 "TARVOKEN boot menu"
expect 10 "cmdline: $opts kit.entry=rescue"

boot 11 --uefi --keep-vars vars.fd --step "Booting the selected entry in 7 s." '\r'
expect 11 "> 1  bad+2"
expect 11 "Boot counting: bad, 1 try left after this one"
expect 11 "KIT DYING INIT"

boot 12 --uefi --keep-vars vars.fd
expect 12 "Booting the selected entry in 4 s."
expect 12 "Boot counting: bad, 0 tries left after this one"
expect 12 "KIT DYING INIT"
expect_adv "$(printf '2 rescue\n3 *0 bad+0-2')"
entries_now() { mdir -b -i $esp ::/loader/entries | sed 's|.*/||' | sort | tr '\n' ' '; }
[ "$(entries_now)" = "bad+0-2.conf broken.conf chain.conf debian.conf noinitrd.conf nokernel.conf notefi.conf program.conf rescue.conf vars.conf " ] ||
    fail "the entry files after boot 12: $(entries_now)"

boot 13 --uefi --keep-vars vars.fd
expect 13 "Cannot open /boot/vmlinuz-missing: no such file or directory"
expect 13 "The next entry in 5 s; a key shows the menu"
expect 13 "cmdline: $opts kit.entry=debian"
expect_none 13 "KIT DYING INIT"
expect_adv "2 rescue"
echo "efi_boot: the boot loader interface and boot counting under UEFI: $(($(date +%s) - started)) s"

started=$(date +%s)
mdel -i $esp ::/loader/entries/bad+0-2.conf || fail "cannot delete bad+0-2.conf"
bli_entry bad+2 0-bad dying.img
bli_conf "default bad" "timeout 0"
boot 14
expect 14 "Boot counting: bad, 1 try left after this one"
expect 14 "KIT DYING INIT"
boot 15
expect 15 "Boot counting: bad, 0 tries left after this one"
expect 15 "KIT DYING INIT"
expect_adv "$(printf '2 rescue\n3 *2 bad+2')"
boot 16
expect_none 16 "Boot counting: bad"
expect 16 "Cannot open /boot/vmlinuz-missing: no such file or directory"
expect 16 "The next entry in 5 s; a key shows the menu"
expect 16 "cmdline: $opts kit.entry=debian"
expect_adv "$(printf '2 rescue\n3 2 bad+2')"
bli_entry good+2 0-good initrd.img
bli_conf "default good" "timeout 0"
boot 17 --uefi --keep-vars vars.fd
expect 17 "Boot counting: good, 1 try left after this one"
expect 17 "KIT LINUX BOOTED"
expect_adv "$(printf '2 rescue\n3 *0 good+1-1\n2 bad+2')"
sed "s|^status=.*|status=quintaro-status|" "$KIT_BUILD_DIR/packaging/bless-boot" >"$bli_dir/bless-boot"
"$KIT_ROOT/scripts/guest-run" "$KIT_BUILD_DIR" --quintaro "$KIT_QUINTARO" \
    --program "$KIT_BUILD_DIR/installer/quintaro-status" --file "$bli_dir/bless-boot" \
    --drive disk.img -- "$KIT_SOURCE_DIR/bless.sh" >bless.log ||
    { cat bless.log; fail "bless-boot in the guest failed"; }
[ "$(entries_now)" = "bad+2.conf broken.conf chain.conf debian.conf good.conf noinitrd.conf nokernel.conf notefi.conf program.conf rescue.conf vars.conf " ] ||
    fail "the entry files after bless-boot: $(entries_now)"
echo "efi_boot: boot counting and the fall-back under SeaBIOS, bless-boot: $(($(date +%s) - started)) s"
