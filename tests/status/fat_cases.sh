# In the guest (this host's kernel has no FAT): quintaro -i with a
# boot-once command on the FAT16 disk (drive 3, entries below /boot with
# paths relative to /boot, which the loader finds there), then
# the damage table, read by quintaro-status here.
. "$KIT_FILES/status_lib.sh"
STATUS=quintaro-status
WORK=$KIT_SCRATCH/work
mkdir -p "$WORK"
MOUNT_RO=(mount -t vfat -o ro,iocharset=iso8859-1)
MOUNT_RW=(mount -t vfat -o iocharset=iso8859-1)
SUBDIR=boot/tk
unprotect() { fatattr -rhs "$1"; }

install() { quintaro -i --once "rescue single" "$MNT/$SUBDIR" 2>/dev/null || fail "quintaro -i"; }
dd if="$KIT_DRIVE3" of="$WORK/pristine.img" bs=1M 2>/dev/null
with_mounted "$WORK/pristine.img" rw install

# Another tool's boot sector: what quintaro writes on FAT (the jump, the
# OEM name and the boot code) from a fresh mkfs.fat.
truncate -s 16M "$WORK/other.img"
mkfs.fat -F 16 "$WORK/other.img" >/dev/null
other_boot() {
    dd if="$WORK/other.img" of="$1" bs=1 count=11 conv=notrunc 2>/dev/null
    dd if="$WORK/other.img" of="$1" bs=1 skip=90 seek=90 count=420 conv=notrunc 2>/dev/null
}

p=$WORK/pristine.img
run_row fresh "$p" - 0 boots \
    "file system: fat" "boot sector: the kit's" 'OEM name: "TARVOKEN" (the kit'"'"'s)' \
    "loader sectors: as the loader file's sector map (74 sectors)" "loader directory: /boot/tk" \
    "ADV: copy 1 valid, copy 2 valid" "boot-once: rescue single" \
    "entries: /boot/loader/entries on fat16, 3 shown" "loader.conf: default @saved, timeout 3 s" \
    'entry 1: debian "Debian test system" (default)' 'entry 2: rescue "Rescue" (boot-once)' \
    "entry 1 paths: below /boot (/vmlinuz, /initrd.img), not from the file system's root" \
    'entry 3: broken "Missing kernel": kernel /vmlinuz-missing: no such file or directory'
run_row moved "$p" damage_moved 1 "will not boot: loader moved since install, run quintaro --update"
run_row boot_sector "$p" other_boot 1 "will not boot: boot sector is not the kit's, run quintaro --install" \
    "boot code: not the kit's"
run_row sector "$p" damage_sector 1 \
    "will not boot: loader damaged on the device (checksum error), run quintaro --update" \
    "loader on the device: signature ok, checksum error"
