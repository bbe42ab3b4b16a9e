#!/bin/bash
# quintaro-status on NTFS through ntfs-3g, on the host: an installation made
# by the real quintaro, then the damage table; --device; and the usage and
# access errors (exit status 2).
#   ntfs.sh QUINTARO QUINTARO_STATUS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/status_lib.sh"
. "$here/payload.sh"
QUINTARO=${1:?usage: ntfs.sh QUINTARO QUINTARO_STATUS}
STATUS=${2:?usage: ntfs.sh QUINTARO QUINTARO_STATUS}
WORK=$(mktemp -d /tmp/kit-status-ntfs.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
CHECK_JSON=1
SUBDIR=boot/tk
MOUNT_RO=(ntfs-3g -o ro)
# "permissions" lets ntfs-3g keep the mode quintaro sets.
MOUNT_RW=(ntfs-3g -o permissions)

p=$WORK/pristine.img
pristine_ntfs "$p"
# Another tool's boot sector: what quintaro writes on NTFS (the jump and the
# boot code) from a fresh mkfs.ntfs.
cp "$p" "$WORK/other.img"
make_status_payload "$WORK/root"
install() {
    cp -r "$WORK/root/." "$MNT/"
    "$QUINTARO" -i --once "rescue single" "$MNT/$SUBDIR" 2>/dev/null || fail "quintaro -i"
}
with_mounted "$p" rw install

other_boot() {
    dd if="$WORK/other.img" of="$1" bs=1 count=3 conv=notrunc 2>/dev/null
    dd if="$WORK/other.img" of="$1" bs=1 skip=84 seek=84 count=426 conv=notrunc 2>/dev/null
}

run_row fresh "$p" - 0 boots "file system: ntfs" "boot sector: the kit's" \
    'OEM name: "NTFS    " (the file system'"'"'s, kept on NTFS)' "boot code: the kit's" \
    "loader: $WORK/mnt/boot/tk/mevrodi.sys, 37888 bytes" \
    "loader sectors: as the loader file's sector map (74 sectors)" "loader directory: /boot/tk" \
    "boot-once: rescue single" \
    "entries: /loader/entries on ntfs, 3 shown"
run_row moved "$p" damage_moved 1 "will not boot: loader moved since install, run quintaro --install"
run_row boot_sector "$p" other_boot 1 "will not boot: boot sector is not the kit's, run quintaro --install" \
    "boot code: not the kit's"
run_row sector "$p" damage_sector 1 \
    "will not boot: loader damaged on the device (checksum error), run quintaro --install"

# Usage and access errors: exit status 2, nothing on standard output.
expect_error() {
    local what=$1 rc=0
    shift
    "$@" >"$WORK/out" 2>"$WORK/err" || rc=$?
    [ "$rc" = 2 ] || { cat "$WORK/out" "$WORK/err"; fail "$what: exit status $rc, expected 2"; }
    [ ! -s "$WORK/out" ] || { cat "$WORK/out"; fail "$what: output on standard output"; }
    echo "ok: $what: exit status 2"
}
expect_error "no directory" "$STATUS"
expect_error "an unknown option" "$STATUS" --bogus /
expect_error "a directory on tmpfs" "$STATUS" /dev/shm
errors_on_mount() {
    local rc=0
    "$STATUS" --device "$DEV" "$MNT/$SUBDIR" >"$WORK/out" 2>/dev/null || rc=$?
    [ "$rc" = 0 ] && [ "$(tail -n 1 "$WORK/out")" = boots ] || { cat "$WORK/out"; fail "--device $DEV: status $rc"; }
    echo "ok: --device naming the device: boots"
    expect_error "--device naming another device" "$STATUS" --device /dev/null "$MNT/$SUBDIR"
    grep -qxF "quintaro-status: path $MNT/$SUBDIR doesn't match device /dev/null" "$WORK/err" ||
        { cat "$WORK/err"; fail "--device: no mismatch message"; }
    expect_error "no such directory" "$STATUS" "$MNT/nothing"
}
with_mounted "$p" ro errors_on_mount
