# Host side, before the install boot:
#  disk.img   ext4, /boot/tk for the loader, no entry file, and
#             /EFI/Linux/kit-uki.efi: a unified kernel image made here
#             (objcopy onto Debian's UKI stub, scripts/uki-fetch) of the
#             test kernel, its initrd and a command line of its own
#  disk2.img  MBR: partition 1 the probe of tests/mbr marked '1', not
#             active; partition 2 the probe marked '2', active; partition
#             3 NTFS (mkfs.ntfs), not active
. "$KIT_ROOT/tests/linux_boot/payload.sh"
probe=$KIT_BUILD_DIR/tests/mbr/probe_entry.bin
[ "$(stat -c %s "$probe" 2>/dev/null)" = 512 ] || { echo "missing $probe"; exit 1; }
for t in objcopy mkfs.ext4 mkfs.ntfs sfdisk; do
    command -v $t >/dev/null || { echo "missing $t (run scripts/install-packages)"; exit 1; }
done
stub=$("$KIT_ROOT/scripts/uki-fetch") || { echo "no UKI stub (scripts/uki-fetch)"; exit 1; }
make_payload
printf 'NAME="Kit Test"\nPRETTY_NAME="Kit \\"UKI\\" system"\nID=kit\nVERSION_ID=1\n' >osrel
printf '6.1.0-kit\n' >uname
printf 'console=ttyS0 quiet panic=-1 kit.entry=uki\n' >cmdline
mkdir -p fs/boot/tk fs/EFI/Linux fs/loader
printf 'timeout 2\n' >fs/loader/loader.conf
objcopy --add-section .osrel=osrel --change-section-vma .osrel=0x20000 \
    --add-section .uname=uname --change-section-vma .uname=0x21000 \
    --add-section .cmdline=cmdline --change-section-vma .cmdline=0x22000 \
    --add-section .linux=root/boot/vmlinuz --change-section-vma .linux=0x2000000 \
    --add-section .initrd=root/boot/initrd.img --change-section-vma .initrd=0x3000000 \
    "$stub" fs/EFI/Linux/kit-uki.efi
truncate -s 64M disk.img
mkfs.ext4 -q -F -d fs disk.img
rm -rf fs root initramfs osrel uname cmdline

truncate -s 16M disk2.img
printf 'label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=4096, type=83, bootable\nstart=8192, size=16384, type=7\n' |
    sfdisk -q disk2.img
put_probe() { # MARKER SECTOR
    { head -c 2 "$probe"; printf '%s' "$1"; tail -c +4 "$probe"; } | head -c 512 |
        dd of=disk2.img bs=512 seek="$2" conv=notrunc status=none
}
put_probe 1 2048
put_probe 2 4096
truncate -s 8M ntfs.img
mkfs.ntfs -q -F -f -p 8192 -H 255 -S 63 ntfs.img >/dev/null 2>&1
dd if=ntfs.img of=disk2.img bs=512 seek=8192 conv=notrunc status=none
rm -f ntfs.img
