# Host side, after the boot: the ESP as mtools and fsck.fat see it.
export MTOOLS_SKIP_CHECK=1
fixtures=$KIT_BUILD_DIR/tests/efi_install
fsck.fat -n esp.img >fsck.log 2>&1 || { cat fsck.log; echo "fsck.fat finds the ESP damaged"; exit 1; }
mcopy -n -i esp.img ::/EFI/tarvoken/tarvokenx64.efi loader.efi
mcopy -n -i esp.img ::/EFI/BOOT/BOOTX64.EFI fallback.efi
cmp loader.efi "$fixtures/fixture-new.efi"
cmp fallback.efi "$fixtures/fixture-new.efi"
listing=$(mdir -b -a -i esp.img ::/EFI/tarvoken | sed 's|.*/||' | tr a-z A-Z | sort | tr '\n' ' ')
[ "$listing" = "MEVRODI.SYS TARVOKENX64.EFI " ] || { echo "EFI/tarvoken holds: $listing"; exit 1; }
