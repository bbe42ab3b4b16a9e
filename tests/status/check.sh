# Host side, after the install boot: the damage tables of ext4 and btrfs,
# read by this build's quintaro-status on the host (it only reads, so the
# host kernel's refusal of writes to mounted devices does not matter).
. "$KIT_SOURCE_DIR/status_lib.sh"
STATUS=$KIT_BUILD_DIR/installer/quintaro-status
QUINTARO=$KIT_QUINTARO
[ -x "$STATUS" ] || fail "no $STATUS"
command -v jq >/dev/null || fail "missing tool: jq (run scripts/install-packages)"
CHECK_JSON=1
WORK=$PWD/work
mkdir -p "$WORK"
SUBDIR=boot/tk
MOUNT_RO=(mount -o ro)
MOUNT_RW=(mount)

# ---- ext4 ----
unprotect() { chattr -i "$1"; }
# Damage: menu-save names the entry whose kernel is missing (an ADV-only
# change through the mounted file system, which this host allows).
set_menu_save() { "$QUINTARO" --menu-save=broken "$MNT/$SUBDIR" 2>/dev/null || fail "quintaro --menu-save"; }
damage_default() { with_mounted "$1" rw set_menu_save; }
remove_entries() { rm -r "$MNT/loader/entries"; }
damage_entries() { with_mounted "$1" rw remove_entries; }
# Damage: ADV copy 1 (loader file sector 72).
damage_adv() {
    local p
    p=$(loader_pointer "$1")
    dd if=/dev/zero of="$1" bs=512 seek=$((p + 72)) count=1 conv=notrunc 2>/dev/null
}
# A boot-once command whose options would make the command line longer
# than the kernel takes: a kernel header saying cmdline_size 64, an entry
# with 47 bytes of options, and 29 bytes more from the boot-once command.
small_kernel() {
    head -c 4096 /dev/zero >"$1"
    printf '\x55\xaa' | dd of="$1" bs=1 seek=$((0x1fe)) conv=notrunc 2>/dev/null
    printf 'HdrS\x0f\x02' | dd of="$1" bs=1 seek=$((0x202)) conv=notrunc 2>/dev/null
    printf '\x40\x00\x00\x00' | dd of="$1" bs=1 seek=$((0x238)) conv=notrunc 2>/dev/null
}
set_long_once() {
    small_kernel "$MNT/boot/vmlinuz-small"
    printf 'title Small\nsort-key d-small\nlinux /boot/vmlinuz-small\noptions %s\n' \
        "console=ttyS0 quiet panic=-1 kit.entry=small ab" >"$MNT/loader/entries/small.conf"
    "$QUINTARO" --once "small systemd.unit=rescue.target x" "$MNT/$SUBDIR" 2>/dev/null || fail "quintaro --once"
}
damage_long_once() { with_mounted "$1" rw set_long_once; }

p=ext4.img
run_row ext4_fresh "$p" - 0 boots \
    "file system: ext2/3/4" "boot sector: the kit's" "boot signature: 55 AA" "RAID: off (CD 16)" \
    "partition start: 0 (the device's)" "loader on the device: signature ok, checksum ok" \
    "loader sectors: as the loader file's sector map (74 sectors)" "loader directory: /boot/tk" \
    "loader subvolume: none" "ADV: copy 1 valid, copy 2 valid" "boot-once: rescue single" "menu-save: none" \
    "entries: /loader/entries on ext4, 3 shown" "loader.conf: default @saved, timeout 3 s" \
    'entry 1: debian "Debian test system" (default)' 'entry 2: rescue "Rescue" (boot-once)' \
    'entry 3: broken "Missing kernel": kernel /boot/vmlinuz-missing: no such file or directory'
[ "$(jq -r '.entries.default + " " + .entries.boot_once + " " + (.boot_sector.loader_pointer|tostring)' \
     "$WORK/ext4_fresh.json")" = "debian rescue $(loader_pointer "$p")" ] ||
    { cat "$WORK/ext4_fresh.json"; fail "ext4_fresh: JSON facts"; }
run_row ext4_moved "$p" damage_moved 1 "will not boot: loader moved since install, run quintaro --update"
grep -q "^loader sectors: differ from the loader file's sector map from loader sector 0 on" "$WORK/ext4_moved.txt" ||
    fail "ext4_moved: no sector difference reported"
run_row ext4_boot_sector "$p" damage_zero_boot 1 "will not boot: boot sector is not the kit's, run quintaro --install" \
    "boot sector: not the kit's" "boot signature: missing"
run_row ext4_sector "$p" damage_sector 1 \
    "will not boot: loader damaged on the device (checksum error), run quintaro --update"
run_row ext4_default "$p" damage_default 1 \
    "will not boot: default entry's kernel is missing (broken: /boot/vmlinuz-missing)" "menu-save: broken"
run_row ext4_no_entries "$p" damage_entries 1 "will not boot: no boot entries" \
    "entries: none in /loader/entries or /boot/loader/entries"
run_row ext4_adv "$p" damage_adv 0 boots "ADV: copy 1 damaged, copy 2 valid" "boot-once: rescue single"
run_row ext4_long_once "$p" damage_long_once 0 boots 'entry 4: small "Small" (boot-once)' \
    "note: boot-once: the options make a command line of 76 bytes, /boot/vmlinuz-small takes 64: the loader boots small without them"

# ---- btrfs: no loader file to move; the loader in device sectors 1-72 ----
unset -f unprotect
p=btrfs.img
run_row btrfs_fresh "$p" - 0 boots "file system: btrfs" "boot sector: the kit's" \
    "loader: the btrfs area: device sectors 1-72, the ADV in sectors 126 and 127" \
    "loader pointer: 1 (the loader's first sector)" \
    "loader sectors: as the btrfs loader area (74 sectors)" "loader directory: /boot/tk" \
    "boot-once: rescue single" "entries: /loader/entries on btrfs, 3 shown"
run_row btrfs_boot_sector "$p" damage_zero_boot 1 "will not boot: boot sector is not the kit's, run quintaro --install"
# The loader area is rewritten in place: a sector that does not add up is
# what a write cut off in the middle leaves.
run_row btrfs_sector "$p" damage_sector 1 \
    "will not boot: the loader area is half-written (its signature or checksum is wrong), run quintaro -i again" \
    "loader on the device: signature ok, checksum error"
