# Host side, before the install boot: a GPT disk whose EFI system partition
# holds two kernels and an entry for each:
#   debian (the default)  Debian's kernel as its package ships it, signed
#                         by Debian's key only
#   owner                 the same kernel signed with the machine owner's
#                         key, the test key OVMF's snakeoil store trusts
# and, for the guest, that key (decrypted, mode 600) and its certificate.
#   stranger              the same kernel signed only by a key no one trusts
#   zz-mokutil            Debian's kernel with an initrd that stages the
#                         stranger's certificate for enrolment as a Machine
#                         Owner Key with Debian's mokutil (--root-pw: the
#                         password is the initrd's root password, "kitmok")
# loader.conf holds an editor password ("kit-pass"), set by quintaro
# --editor-password. The disk also boots under SeaBIOS (gptmbr.bin, the ESP
# legacy BIOS bootable) once the guest has installed mevrodi.sys.
# shim.img is a copy of that disk with the owner's certificate (DER) at the
# ESP's root, for the signed first stage (Debian's shim-signed, from
# scripts/secureboot-fetch), which the guest installs there.
. "$KIT_ROOT/tests/linux_boot/payload.sh"
for t in mkfs.fat mmd mcopy sfdisk sbsign openssl; do
    command -v $t >/dev/null || { echo "missing $t (packages dosfstools, mtools, fdisk, sbsigntool, openssl)"; exit 1; }
done
for f in /usr/share/ovmf/PkKek-1-snakeoil.key /usr/share/ovmf/PkKek-1-snakeoil.pem; do
    [ -f "$f" ] || { echo "missing $f (package ovmf)"; exit 1; }
done
shim=${KIT_GUEST_CACHE:-/var/cache/kit-guest}/secureboot
[ -f "$shim/ready" ] || { echo "missing the signed first stage in $shim (run scripts/secureboot-fetch)"; exit 1; }
# The initrd that runs mokutil: busybox, mokutil with its libraries, the
# efivarfs module of the guest kernel, a root password, the certificate.
mok_initrd() {
    local cache=${KIT_GUEST_CACHE:-/var/cache/kit-guest} m=mok-root lib
    local module="$cache/$(cat "$cache/current")/modules/efivarfs.ko"
    [ -f "$module" ] || { echo "missing $module (run scripts/guest-fetch)"; return 1; }
    rm -rf $m
    mkdir -p $m/bin $m/dev $m/proc $m/sys $m/etc
    cp /bin/busybox $m/bin/busybox
    cp "$shim/mokutil" $m/bin/mokutil
    for lib in $(ldd "$shim/mokutil" | grep -o '/[^ ]*'); do
        mkdir -p "$m$(dirname "$lib")"
        cp -L "$lib" "$m$lib"
    done
    cp "$module" $m/efivarfs.ko
    cp stranger.der $m/stranger.der
    mknod $m/dev/console c 5 1
    echo 'root:x:0:0:root:/:/bin/sh' >$m/etc/passwd
    echo "root:$(openssl passwd -6 -salt kitsalt1 kitmok):19000:0:99999:7:::" >$m/etc/shadow
    cat >$m/init <<'INIT'
#!/bin/busybox sh
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
/bin/busybox insmod /efivarfs.ko
/bin/busybox mount -t efivarfs efivarfs /sys/firmware/efi/efivars
/bin/mokutil --import /stranger.der --root-pw && echo "MOK import staged"
/bin/busybox poweroff -f
INIT
    chmod 755 $m/init
    (cd $m && find . | cpio -o -H newc --quiet | gzip -1) >root/boot/mok.img
    rm -rf $m
}

make_dual_payload
(umask 077 && openssl rsa -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil \
    -out files/db.key 2>/dev/null)
cp /usr/share/ovmf/PkKek-1-snakeoil.pem files/db.crt
sbsign --key files/db.key --cert files/db.crt --output root/boot/vmlinuz-owner root/boot/vmlinuz \
    2>/dev/null
openssl req -new -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Stranger" -keyout stranger.key \
    -out stranger.crt 2>/dev/null
# Debian's signature removed first: sbsign adds to those an image has.
cp root/boot/vmlinuz unsigned-kernel
sbattach --remove unsigned-kernel
sbsign --key stranger.key --cert stranger.crt --output root/boot/vmlinuz-stranger unsigned-kernel \
    2>/dev/null
rm unsigned-kernel
openssl x509 -in stranger.crt -outform DER -out stranger.der
rm stranger.key stranger.crt
mok_initrd
mkdir -p files/shim
cp "$shim"/shimx64.efi "$shim"/mmx64.efi "$shim"/fbx64.efi files/shim/
export MTOOLS_SKIP_CHECK=1


e=root/loader/entries
rm -f $e/*.conf
printf 'timeout 2\n' >root/loader/loader.conf
echo kit-pass | "$KIT_QUINTARO" --editor-password root/loader/loader.conf >/dev/null
printf 'title Kernel mokutil\nsort-key zz-mokutil\nlinux /boot/vmlinuz\ninitrd /boot/mok.img\noptions console=ttyS0 quiet panic=-1\n' \
    >$e/zz-mokutil.conf
for entry in debian owner stranger; do
    kernel=/boot/vmlinuz
    [ $entry = debian ] || kernel=/boot/vmlinuz-$entry
    printf 'title %s\nsort-key %s\nlinux %s\ninitrd /boot/initrd.img\noptions console=ttyS0 quiet panic=-1 kit.entry=%s\n' \
        "Kernel $entry" "$entry" "$kernel" "$entry" >$e/$entry.conf
done
truncate -s 64M esp.img
mkfs.fat -F 32 -h 2048 esp.img >/dev/null
mmd -i esp.img ::/EFI ::/EFI/tarvoken ::/boot ::/loader ::/loader/entries
mcopy -i esp.img root/boot/vmlinuz root/boot/vmlinuz-owner root/boot/vmlinuz-stranger \
    root/boot/initrd.img root/boot/mok.img ::/boot/
mcopy -i esp.img root/loader/loader.conf ::/loader/
mcopy -i esp.img $e/* ::/loader/entries/

truncate -s 80M disk.img
printf 'label: gpt\nstart=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
    sfdisk -q disk.img
sfdisk -q --part-attrs disk.img 1 LegacyBIOSBootable
dd if="$gptmbr" of=disk.img bs=440 count=1 conv=notrunc 2>/dev/null
dd if=esp.img of=disk.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
cp --sparse=always disk.img shim.img
openssl x509 -in files/db.crt -outform DER -out owner.der
mcopy -i shim.img@@1M owner.der ::/owner.der
rm -rf esp.img root initramfs owner.der stranger.der

# The firmware's variables as efivarfs shows them (an attribute word, then
# the data) on a machine with Secure Boot on and the owner's certificate in
# db, for quintaro-status in the guest.
le32() { printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24)))"; }
mkdir -p files/vars
g=8be4df61-93ca-11d2-aa0d-00e098032b8c
printf '\x06\0\0\0\x01' >files/vars/SecureBoot-$g
printf '\x06\0\0\0\x00' >files/vars/SetupMode-$g
openssl x509 -in files/db.crt -outform DER -out owner.der
n=$(stat -c %s owner.der)
{
    printf '\x27\0\0\0'
    printf '\xa1\x59\xc0\xa5\xe4\x94\xa7\x4a\x87\xb5\xab\x15\x5c\x2b\xf0\x72'
    le32 $((28 + 16 + n)); le32 0; le32 $((16 + n))
    head -c 16 /dev/zero
    cat owner.der
} >files/vars/db-d719b2cb-3d3a-4596-a3bc-dad00e67656f
rm owner.der
