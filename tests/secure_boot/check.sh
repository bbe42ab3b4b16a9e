# Host side, after the install boot: OVMF with Secure Boot enforced and the
# owner's key in db (OVMF_VARS_4M.snakeoil.fd) starts the signed loader at
# the removable-media path. The default entry's kernel, signed by Debian
# only, picked at the menu is refused with its message and the menu comes
# back; the owner-signed kernel then boots with its initrd.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
vars=/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
[ -f "$vars" ] || { echo "missing $vars (package ovmf)"; exit 1; }
fail() { echo "secure_boot: $*"; exit 1; }

if ! "$vm" disk.img --secure-boot "$vars" --memory 512 --timeout 240 --until "" \
        --step "Booting the selected entry in" 1 \
        --step "Press a key to return to the menu" x \
        --step "TARVOKEN boot menu" 2 >boot.raw; then
    cat boot.raw
    fail "the Secure Boot run did not end"
fi
tr -d '\r' <boot.raw | sed 's/\x1b\[[0-9;?]*[A-Za-z]/\n/g' | sed 's/ *$//' >boot.txt
expect() {
    grep -qxF -- "$1" boot.txt || { cat boot.txt; fail "no line '$1'"; }
}
expect "TARVOKEN loader started"
expect "directory: /EFI/BOOT"
expect "/boot/vmlinuz: refused by Secure Boot (not signed by a trusted key)"
expect "Loading /boot/vmlinuz-owner"
expect "KIT LINUX BOOTED"
expect "cmdline: console=ttyS0 quiet panic=-1 kit.entry=owner"
echo "secure_boot: the signed loader started, refused Debian's kernel, booted the owner's"
