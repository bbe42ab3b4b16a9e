# Host side, before the install boot: one GPT disk for both firmware kinds.
#   1 EFI system partition, FAT32, legacy BIOS bootable (for gptmbr.bin):
#     the directory EFI/BOOT, the kernel, initrd and loader/entries:
#     debian (default), rescue, broken (kernel missing), notefi (kernel
#     file no EFI image), noinitrd (initrd missing), chain (a BIOS
#     hand-over entry), program (an efi entry that starts the EFI loader
#     itself again, by its other name)
#   2 no file system (zeros)
#   3 btrfs: /boot/loader/entries with btrfs (two initrds; the kernel's
#     path from the root, the initrds' relative to /boot) and dup, its own
#     kernel
#   4 extended boot loader partition (XBOOTLDR type), ext4: /loader/entries
#     with xboot and dup, its own kernel
# The guest installs the EFI loader into EFI/BOOT with quintaro-efi
# --removable (as tarvokenx64.efi and as BOOTX64.EFI, where OVMF starts it)
# and mevrodi.sys beside it with quintaro -i.
. "$KIT_ROOT/tests/linux_boot/payload.sh"
for t in mkfs.fat mmd mcopy sfdisk mkfs.ext4 mkfs.btrfs; do
    command -v $t >/dev/null || { echo "missing $t (packages dosfstools, mtools, fdisk, e2fsprogs, btrfs-progs)"; exit 1; }
done
make_dual_payload
export MTOOLS_SKIP_CHECK=1

entry() { # FILE SORT-KEY TITLE LINUX "INITRD..." ID
    local i
    printf 'title %s\nsort-key %s\nlinux %s\n' "$3" "$2" "$4" >"$1"
    for i in $5; do
        printf 'initrd %s\n' "$i" >>"$1"
    done
    printf 'options console=ttyS0 quiet panic=-1 kit.entry=%s\n' "$6" >>"$1"
}

# The EFI system partition.
e=root/loader/entries
entry $e/notefi.conf d-notefi "Not an EFI image" /boot/initrd.img /boot/initrd.img notefi
entry $e/noinitrd.conf e-noinitrd "Missing initrd" /boot/vmlinuz /boot/initrd-missing.img noinitrd
printf 'title Chainload\nsort-key z-chain\nchainload hd0\n' >$e/chain.conf
printf 'title EFI program\nsort-key y-program\nefi /EFI/BOOT/tarvokenx64.efi\n' >$e/program.conf
truncate -s 64M esp.img
# Hidden sectors: the partition start, which the FAT boot sector adds.
mkfs.fat -F 32 -h 2048 esp.img >/dev/null
mmd -i esp.img ::/EFI ::/EFI/BOOT ::/boot ::/loader ::/loader/entries
mcopy -i esp.img root/boot/vmlinuz root/boot/initrd.img ::/boot/
mcopy -i esp.img root/loader/loader.conf ::/loader/
mcopy -i esp.img $e/* ::/loader/entries/

# btrfs, entries below /boot. The btrfs entry names its kernel from the
# file system's root (as kernel-install writes it) and its initrds
# relative to /boot (found through the fallback below /boot); its second
# initrd's /init replaces the first one's when the kernel gets both, in
# their order.
mkdir -p btrfs/boot/loader/entries second
cp root/boot/vmlinuz root/boot/initrd.img btrfs/boot/
cat >second/init <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
echo "init of the second initrd"
echo "cmdline: $(/bin/busybox cat /proc/cmdline)"
/bin/busybox poweroff -f
INIT
chmod 755 second/init
(cd second && echo init | cpio -o -H newc --quiet | gzip -1) >btrfs/boot/second.img
entry btrfs/boot/loader/entries/btrfs.conf g-btrfs "Btrfs system" /boot/vmlinuz "/initrd.img /second.img" btrfs
# UTF-8 in the options reaches Linux as written; a byte that is not UTF-8
# (0xff) as U+FFFD.
printf 'options kit.t=\xc3\xa9 kit.u=\xff\n' >>btrfs/boot/loader/entries/btrfs.conf
entry btrfs/boot/loader/entries/dup.conf h-dup "Duplicate on btrfs" /vmlinuz /initrd.img dup-btrfs
truncate -s 128M btrfs.img
mkfs.btrfs -q -f -r btrfs btrfs.img >/dev/null

# The extended boot loader partition, ext4.
mkdir -p xboot/loader/entries
cp root/boot/vmlinuz root/boot/initrd.img xboot/
entry xboot/loader/entries/xboot.conf f-xboot "XBOOTLDR system" /vmlinuz /initrd.img xboot
entry xboot/loader/entries/dup.conf h-dup "Duplicate on XBOOTLDR" /vmlinuz /initrd.img dup-xboot
truncate -s 32M xboot.img
mkfs.ext4 -q -F -d xboot xboot.img

truncate -s 240M disk.img
cat <<'TABLE' | sfdisk -q disk.img
label: gpt
start=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B
start=133120, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
start=135168, size=262144, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
start=397312, size=65536, type=BC13C2FF-59E6-4262-A352-B275FD6F7172
TABLE
sfdisk -q --part-attrs disk.img 1 LegacyBIOSBootable
dd if="$gptmbr" of=disk.img bs=440 count=1 conv=notrunc 2>/dev/null
dd if=esp.img of=disk.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
dd if=btrfs.img of=disk.img bs=512 seek=135168 conv=notrunc,sparse 2>/dev/null
dd if=xboot.img of=disk.img bs=512 seek=397312 conv=notrunc,sparse 2>/dev/null
rm -rf esp.img btrfs.img xboot.img btrfs second xboot root initramfs
