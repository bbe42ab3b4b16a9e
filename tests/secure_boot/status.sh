# In the guest: quintaro-status on the installation in EFI/tarvoken, with
# the firmware's variables of a machine that enforces Secure Boot with the
# owner's key in db: Secure Boot on, the loader signed by the owner and
# trusted by db, and a warning that the default entry's kernel (Debian's
# signature only) would be refused; --json the same. With the editor
# password no word of the editor; without it, a warning.
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount_fat "${KIT_DRIVE1}1" "$mnt"
mount -t tmpfs tmpfs /sys/firmware/efi/efivars
cp "$KIT_FILES"/vars/* /sys/firmware/efi/efivars/
quintaro -i "$mnt/EFI/tarvoken" >/dev/null 2>&1 || die "quintaro -i failed"
quintaro-status "$mnt/EFI/tarvoken" >out || true
has() { grep -qxF -- "$1" out || { cat out; die "no line '$1'"; }; }
has "Secure Boot: on (db: 1 certificates, Machine Owner Keys: 0)"
has "EFI loader signature: $mnt/EFI/tarvoken/tarvokenx64.efi signed by /C=US/ST=Colorado/L=Fort Collins/O=SnakeOil, trusted by db"
has "default kernel signature: $mnt/boot/vmlinuz signed by /CN=Debian Secure Boot Signer 2022 - linux, trusted by neither db nor the Machine Owner Keys"
has "warning: Secure Boot is on and would refuse the default entry's kernel $mnt/boot/vmlinuz (not signed by a key of db or the Machine Owner Keys)"
quintaro-status --json "$mnt/EFI/tarvoken" >json || true
grep -qF '"secure_boot":{"state":"on"' json || { cat json; die "no secure_boot member in --json"; }
grep -qF '"trusted_by":"db"' json || { cat json; die "--json: the loader not trusted by db"; }
grep -qF "anyone at the keyboard can edit" out && { cat out; die "an editor warning despite the password"; }
# Without the editor password: a warning.
cp "$mnt/loader/loader.conf" conf.saved
grep -v '^editor-password' conf.saved >"$mnt/loader/loader.conf"
quintaro-status "$mnt/EFI/tarvoken" >out || true
has "warning: Secure Boot is on, but anyone at the keyboard can edit a kernel's command line at the menu (init=/bin/sh): put \"editor no\" or an editor password (quintaro --editor-password) into loader.conf"
cp conf.saved "$mnt/loader/loader.conf"
umount /sys/firmware/efi/efivars
umount "$mnt"
