# Host side, after the install boot.
#  1. OVMF with Secure Boot enforced and the owner's key in db
#     (OVMF_VARS_4M.snakeoil.fd) starts the signed loader at the
#     removable-media path. The default entry's kernel, signed by Debian
#     only, picked at the menu is refused with its message and the menu
#     comes back. "e" on the owner-signed entry asks for the editor
#     password: a wrong one leads back to the menu, the right one opens the
#     editor; the owner-signed kernel then boots with the edited line.
#  2. SeaBIOS, the same disk through gptmbr.bin and mevrodi.sys: "e" asks
#     for the password there too; the right one, then the edited line boots.
vm=$KIT_BUILD_DIR/tests/boot/boot_vm
vars=/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd
[ -x "$vm" ] || { echo "missing $vm"; exit 1; }
[ -f "$vars" ] || { echo "missing $vars (package ovmf)"; exit 1; }
fail() { echo "secure_boot: $*"; exit 1; }
. "$KIT_ROOT/tests/boot/serial_lib.sh"
opts="console=ttyS0 quiet panic=-1"

boot 1 --secure-boot "$vars" \
    --step "Booting the selected entry in" 1 \
    --step "Press a key to return to the menu" x \
    --step "TARVOKEN boot menu" '\e[B' --step "> 2  Kernel owner" e \
    --step "Password: " 'wrong\r' --step "Wrong password." '' \
    --step "TARVOKEN boot menu" e --step "Password: " 'kit-pass\r' \
    --step "Enter boots, Esc goes back" ' edited=yes\r'
expect 1 "TARVOKEN loader started"
expect 1 "directory: /EFI/BOOT"
expect 1 "/boot/vmlinuz: refused by Secure Boot (not signed by a trusted key)"
expect 1 "Password: *****"
expect 1 "Password: ********"
[ "$(count 1 "Edit the command line for this boot; Enter boots, Esc goes back.")" = 1 ] ||
    { cat boot1.txt; fail "boot 1: the editor opened other than once"; }
expect 1 "Loading /boot/vmlinuz-owner"
expect 1 "KIT LINUX BOOTED"
expect 1 "cmdline: $opts kit.entry=owner edited=yes"

boot 2 --step "Booting the selected entry in" e --step "Password: " 'kit-pass\r' \
    --step "Enter boots, Esc goes back" ' bios=yes\r'
expect 2 "Password: ********"
expect 2 "cmdline: $opts kit.entry=debian bios=yes"
# 3. OVMF with the keys of a retail PC (OVMF_VARS_4M.ms.fd), the variables
#    kept for the next boot, the second disk: the signed first stage at the
#    removable-media path starts its fallback, which makes the entry the
#    CSV describes and starts it; the first stage refuses the loader, whose
#    key is not enrolled yet, and its key manager enrols the owner's
#    certificate from the disk (driven over the serial console); the
#    machine resets.
#  4. The same variables: the firmware starts the first stage's entry,
#     which starts the loader, now trusted through the Machine Owner Key.
#     The stranger's kernel is refused; Debian's own kernel, signed by
#     Debian only, boots, verified by the first stage, and runs mokutil
#     --import with the stranger's certificate.
#  5. The first stage's key manager enrols the staged key: "Enroll MOK",
#     the password; the machine resets.
#  6. The stranger's kernel, trusted through its Machine Owner Key, boots.
ms=/usr/share/OVMF/OVMF_VARS_4M.ms.fd
[ -f "$ms" ] || fail "missing $ms (package ovmf)"
rm -f ms-vars.fd
disk=shim.img
boot 3 --secure-boot "$ms" --keep-vars ms-vars.fd \
    --step "Verification failed" '\r' --step "Press any key to perform MOK management" x \
    --step "Enroll hash from disk" '\e[B\r' --step "HD(1,GPT" '\r' \
    --step "owner.der" '\e[B\e[B\e[B\r' --step "Continue" '\e[B\r' \
    --step "Enroll the key" '\e[B\r' --step "Reboot" '\r'
boot 4 --secure-boot "$ms" --keep-vars ms-vars.fd \
    --step "Booting the selected entry in" 3 --step "Press a key to return to the menu" x \
    --step "TARVOKEN boot menu" 4
expect 4 "directory: /EFI/tarvoken"
expect 4 "/boot/vmlinuz-stranger: refused by Secure Boot (not signed by a trusted key)"
expect 4 "Booting Kernel mokutil"
expect 4 "MOK import staged"
boot 5 --secure-boot "$ms" --keep-vars ms-vars.fd \
    --step "Press any key to perform MOK management" x --step "Enroll MOK" '\e[B\r' \
    --step "Continue" '\e[B\r' --step "Enroll the key" '\e[B\r' --step "Password" 'kitmok\r' \
    --step "Reboot" '\r'
boot 6 --secure-boot "$ms" --keep-vars ms-vars.fd --step "Booting the selected entry in" 3
expect 6 "KIT LINUX BOOTED"
expect 6 "cmdline: $opts kit.entry=stranger"
echo "secure_boot: the signed loader started, refused Debian's kernel, booted the owner's;" \
     "the editor password held under OVMF and SeaBIOS; the signed first stage started the" \
     "loader with an enrolled Machine Owner Key and Debian's kernel, mokutil enrolled another"
