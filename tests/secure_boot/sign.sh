# In the guest: quintaro-efi signs what it installs. A key its group or
# others can read is refused, and so is one half of the configured pair;
# with --removable both files carry the owner's signature, made with the
# configured pair under /etc/quintaro/secureboot when no key is given;
# --no-sign installs the image as it is.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
[ -b "${KIT_DRIVE1}1" ] || die "no partition ${KIT_DRIVE1}1"
mount_fat "${KIT_DRIVE1}1" "$mnt"
img=$KIT_FILES/tarvokenx64.efi dir=$mnt/EFI/tarvoken conf=/etc/quintaro/secureboot
signed_by_owner() {
    sbverify --cert "$KIT_FILES/db.crt" "$1" >/dev/null 2>&1 || die "$1 is not signed with the owner's key"
}

cp "$KIT_FILES/db.key" open.key
chmod 644 open.key
must_fail quintaro-efi --image "$img" --sign-key open.key --sign-cert "$KIT_FILES/db.crt" "$dir" 2>err
grep -qF "the private key open.key can be accessed by its group or others (mode 0644)" err ||
    { cat err; die "a readable key was not refused with its reason"; }
[ ! -e "$dir/tarvokenx64.efi" ] || die "installed with a refused key"

mkdir -p "$conf"
cp "$KIT_FILES/db.key" "$conf/db.key"
chmod 600 "$conf/db.key"
must_fail quintaro-efi --image "$img" "$dir" 2>err
grep -qF "$conf/db.key exists but $conf/db.crt does not" err || { cat err; die "half a pair not refused"; }

cp "$KIT_FILES/db.crt" "$conf/db.crt"
quintaro-efi --removable --image "$img" "$dir" >out || die "quintaro-efi failed"
grep -qxF "signed for Secure Boot with $conf/db.crt" out || { cat out; die "no word of the signature"; }
signed_by_owner "$dir/tarvokenx64.efi"
signed_by_owner "$mnt/EFI/BOOT/BOOTX64.EFI"

quintaro-efi --no-sign --image "$img" "$dir" >out || die "quintaro-efi --no-sign failed"
cmp -s "$dir/tarvokenx64.efi" "$img" || die "--no-sign changed the image"
rm -rf /etc/quintaro

quintaro-efi --image "$img" --sign-key "$KIT_FILES/db.key" --sign-cert "$KIT_FILES/db.crt" "$dir" >out ||
    die "quintaro-efi --sign-key failed"
signed_by_owner "$dir/tarvokenx64.efi"
umount "$mnt"
