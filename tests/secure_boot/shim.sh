# In the guest, on the second disk: quintaro-efi --shim --removable puts
# the signed first stage with its key manager and a BOOTX64.CSV beside the
# (owner-signed) loader, and the first stage with its fallback at the
# removable-media path; nothing goes under the first stage's built-in
# default second-stage name. --register makes an entry for the first stage
# with the loader's path as its load options (efibootmgr stood in for by a
# script that records its arguments).
mnt=$KIT_SCRATCH/mnt
mkdir -p "$mnt"
mount_fat "${KIT_DRIVE2}1" "$mnt"
dir=$mnt/EFI/tarvoken
quintaro-efi --shim --removable --shim-dir "$KIT_FILES/shim" --image "$KIT_FILES/tarvokenx64.efi" \
    --sign-key "$KIT_FILES/db.key" --sign-cert "$KIT_FILES/db.crt" "$dir" >out ||
    { cat out; die "quintaro-efi --shim failed"; }
grep -qxF "installed the signed first stage as $dir/shimx64.efi, starting /EFI/tarvoken/tarvokenx64.efi" out ||
    { cat out; die "no word of the first stage"; }
cmp -s "$dir/shimx64.efi" "$KIT_FILES/shim/shimx64.efi" || die "no first stage in EFI/tarvoken"
cmp -s "$dir/mmx64.efi" "$KIT_FILES/shim/mmx64.efi" || die "no key manager in EFI/tarvoken"
cmp -s "$mnt/EFI/BOOT/BOOTX64.EFI" "$KIT_FILES/shim/shimx64.efi" || die "the first stage is not BOOTX64.EFI"
cmp -s "$mnt/EFI/BOOT/fbx64.efi" "$KIT_FILES/shim/fbx64.efi" || die "no fallback in EFI/BOOT"
sbverify --cert "$KIT_FILES/db.crt" "$dir/tarvokenx64.efi" >/dev/null 2>&1 || die "the loader is not signed"
[ -z "$(find "$mnt" -iname grubx64.efi)" ] || die "something under the first stage's default name"
# UTF-16LE with a byte-order mark: FF FE, then each ASCII byte and a NUL.
csv=$dir/BOOTX64.CSV
[ "$(head -c 2 "$csv" | od -An -tx1 | tr -d ' ')" = fffe ] || die "BOOTX64.CSV has no byte-order mark"
[ "$(tail -c +3 "$csv" | od -An -tx1 -w2 | awk '$2 != "00"' | wc -l)" = 0 ] || die "BOOTX64.CSV is not UTF-16LE ASCII"
[ "$(tail -c +3 "$csv" | tr -d '\000')" = 'shimx64.efi,TARVOKEN,\EFI\tarvoken\tarvokenx64.efi ,TARVOKEN loader' ] ||
    { od -c "$csv" | head; die "BOOTX64.CSV is not the expected one"; }

mkdir -p fake
cat >fake/efibootmgr <<'FAKE'
#!/bin/sh
printf '%s\n' "$@" >"$KIT_SCRATCH/efibootmgr.args"
FAKE
chmod +x fake/efibootmgr
PATH=$KIT_SCRATCH/fake:$PATH quintaro-efi --shim --register --shim-dir "$KIT_FILES/shim" \
    --image "$KIT_FILES/tarvokenx64.efi" --no-sign "$dir" >out 2>&1 || { cat out; die "--shim --register failed"; }
printf '%s\n' --create --disk /dev/vdb --part 1 --label TARVOKEN --loader '\EFI\tarvoken\shimx64.efi' \
    --unicode '\EFI\tarvoken\tarvokenx64.efi' >want
cmp want efibootmgr.args || { cat efibootmgr.args; die "efibootmgr got other arguments"; }
# Back to the owner-signed loader the boots use.
quintaro-efi --image "$KIT_FILES/tarvokenx64.efi" --sign-key "$KIT_FILES/db.key" \
    --sign-cert "$KIT_FILES/db.crt" "$dir" >/dev/null
umount "$mnt"
