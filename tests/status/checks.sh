#!/bin/bash
# quintaro-status as the administrator's check, on an installation made by
# the real quintaro in /boot/loader of an NTFS file system (ntfs-3g, on the
# host): each mistake in loader.conf, the entries or the ADV is named with
# a warning (or a not-shown reason) while the verdict stays the loader's;
# run on /boot, quintaro-status judges /boot/loader, which the boot sector
# names; --entries-dir names the entries directory, and exits 1 without a
# word where no installation is.
#   checks.sh QUINTARO QUINTARO_STATUS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/status_lib.sh"
. "$here/payload.sh"
QUINTARO=${1:?usage: checks.sh QUINTARO QUINTARO_STATUS}
STATUS=${2:?usage: checks.sh QUINTARO QUINTARO_STATUS}
WORK=$(mktemp -d /tmp/kit-status-checks.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
CHECK_JSON=1
SUBDIR=boot/loader
MOUNT_RO=(ntfs-3g -o ro)
MOUNT_RW=(ntfs-3g -o permissions)

p=$WORK/pristine.img
pristine_ntfs "$p"
make_status_payload "$WORK/root"
install() {
    cp -r "$WORK/root/." "$MNT/"
    mkdir -p "$MNT/$SUBDIR"
    "$QUINTARO" -i "$MNT/$SUBDIR" 2>/dev/null || fail "quintaro -i"
}
with_mounted "$p" rw install
E=/loader/entries

# Each mistake, made on a fresh copy of the installation.
edit() { with_mounted "$1" rw "$EDIT"; }
conf() { printf '%s\n' "$@" >"$MNT/loader/loader.conf"; }
row() {
    local name=$1
    EDIT=$2
    shift 2
    run_row "$name" "$p" edit "$@"
}

timeout_word() { conf "default @saved" "timeout soon"; }
timeout_big() { conf "timeout 3" "timeout 3601"; }
row timeout_word timeout_word 0 boots "loader.conf: default @saved, timeout 5 s" \
    "warning: loader.conf: timeout soon is not taken (0 to 3600 seconds or menu-force); the loader uses 5 s"
row timeout_big timeout_big 0 boots "loader.conf: no default line (the menu-save label decides), timeout 3 s" \
    "warning: loader.conf: timeout 3601 is not taken (0 to 3600 seconds or menu-force); the loader uses 3 s"

default_none() { conf "default nosuch-*"; }
default_at() { conf "default @last"; }
row default_none default_none 0 boots 'entry 1: debian "Debian test system" (default)' \
    "warning: loader.conf: default nosuch-* matches no entry; the first entry (debian) is the default"
row default_at default_at 0 boots \
    "warning: loader.conf: default @last is not taken (of the @ values only @saved is known)"

# The menu-save label: naming no entry under @saved, no effect under a
# default id (the label of a default entry without its kernel would make
# it not boot: the verdict shows the label is not used).
label_ghost() { "$QUINTARO" --menu-save=ghost "$MNT/$SUBDIR" 2>/dev/null; }
label_ignored() { conf "default debian"; "$QUINTARO" --menu-save=broken "$MNT/$SUBDIR" 2>/dev/null; }
row label_ghost label_ghost 0 boots "menu-save: ghost" \
    "warning: menu-save label ghost names no entry; the first entry (debian) is the default"
row label_ignored label_ignored 0 boots "menu-save: broken" 'entry 1: debian "Debian test system" (default)' \
    "warning: menu-save label broken has no effect: loader.conf says default debian"

# Keys the loader ignores as written (another case, '=' after the key), a
# key given twice, and an entry file whose .conf is in upper case.
keys() {
    conf "Default rescue" "timeout=1" "timeout 3" "timeout 4"
    cp "$MNT$E/rescue.conf" "$MNT$E/upper.CONF"
}
row keys keys 0 boots "loader.conf: no default line (the menu-save label decides), timeout 4 s" \
    "warning: loader.conf: Default rescue is not taken (keys are in lower case: default); the loader ignores the line" \
    "warning: loader.conf: timeout=1 is not taken (a blank, not '=', follows the key); the loader ignores the line" \
    "warning: loader.conf: timeout is given 2 times; the loader takes the last line it accepts" \
    "not shown: $E/upper.CONF (the loader reads only names ending in .conf, in lower case)"

bom() {
    printf '\357\273\277' | cat - "$MNT$E/rescue.conf" >"$WORK/bom" && cp "$WORK/bom" "$MNT$E/rescue.conf"
    printf '\357\273\277timeout 3\n' >"$MNT/loader/loader.conf"
}
row bom bom 0 boots \
    "warning: $E/rescue.conf starts with a byte-order mark (EF BB BF), which the loader skips; save it without one" \
    "warning: /loader/loader.conf starts with a byte-order mark (EF BB BF), which the loader skips; save it without one"

# Values too long for the loader: the key, the length and the limit.
long() {
    local o
    o=$(printf 'x%.0s' $(seq 600))
    printf 'title Long options\nlinux /boot/vmlinuz\noptions %s\noptions %s\n' "$o" "$o" >"$MNT$E/long-options.conf"
    printf 'title %s\nlinux /boot/vmlinuz\n' "$(printf 't%.0s' $(seq 128))" >"$MNT$E/long-title.conf"
    printf 'title Long path\nlinux /boot/%s\n' "$(printf 'p%.0s' $(seq 186))" >"$MNT$E/long-path.conf"
}
row long long 0 boots \
    "not shown: $E/long-options.conf (a value too long for the loader: options, 1201 bytes joined, at most 1023)" \
    "not shown: $E/long-title.conf (a value too long for the loader: title, 128 bytes, at most 127)" \
    "not shown: $E/long-path.conf (a value too long for the loader: linux, 192 bytes, at most 191)"

# More entry files than the loader reads from a directory, and a name
# longer than an id can be: each one left out is named.
many() {
    local i
    for i in $(seq 10 263); do
        printf 'title Extra %s\nlinux /boot/vmlinuz\n' "$i" >"$MNT$E/extra-$i.conf"
    done
    printf 'title Long name\nlinux /boot/vmlinuz\n' >"$MNT$E/$(printf 'n%.0s' $(seq 96)).conf"
}
row many many 0 boots "entries: $E on ntfs, 256 shown" \
    "note: $E: 2 entries not shown (more than 256, or long names)" \
    "not shown: $E/$(printf 'n%.0s' $(seq 96)).conf (a name too long for the loader)"
[ "$(grep -c '^not shown: .* (the loader reads 256 entry files of a directory)$' "$WORK/many.txt")" = 1 ] ||
    { cat "$WORK/many.txt"; fail "many: not one entry named as beyond the loader's 256"; }

# The directory above the installation: /boot judges /boot/loader.
above() {
    local rc=0
    "$STATUS" "$MNT/boot" >"$WORK/above.txt" 2>/dev/null || rc=$?
    [ "$rc" = 0 ] && [ "$(tail -n 1 "$WORK/above.txt")" = boots ] || { cat "$WORK/above.txt"; fail "on /boot: status $rc"; }
    for l in "directory: $MNT/boot/loader" "found from: $MNT/boot (the installation the boot sector names)" \
             "loader: $MNT/boot/loader/mevrodi.sys, 37888 bytes" "loader directory: /boot/loader"; do
        grep -qxF -- "$l" "$WORK/above.txt" || { cat "$WORK/above.txt"; fail "on /boot: no line '$l'"; }
    done
    "$STATUS" --json "$MNT/boot" >"$WORK/above.json" 2>/dev/null || fail "on /boot --json"
    [ "$(jq -r .found_from "$WORK/above.json")" = "$MNT/boot" ] || { cat "$WORK/above.json"; fail "JSON found_from"; }
    echo "ok: on /boot: judges /boot/loader"
    # Not for a directory beside it: /loader holds entries, not the installation.
    rc=0
    "$STATUS" "$MNT/loader" >"$WORK/beside.txt" 2>/dev/null || rc=$?
    [ "$rc" = 1 ] && ! grep -q '^found from:' "$WORK/beside.txt" ||
        { cat "$WORK/beside.txt"; fail "on /loader: status $rc"; }
    echo "ok: on a directory that does not hold it: not found there"
    local dir
    dir=$("$STATUS" --entries-dir "$MNT/boot" 2>/dev/null) || fail "--entries-dir on /boot"
    [ "$dir" = "$MNT/loader/entries" ] || fail "--entries-dir: '$dir', expected $MNT/loader/entries"
    echo "ok: --entries-dir names $dir"
}
with_mounted "$p" ro above

# No installation: --entries-dir exits 1 and prints nothing.
q=$WORK/plain.img
truncate -s 16M "$q"
dev=$(losetup -f --show "$q")
mkfs.ntfs -q -F -f "$dev" >/dev/null 2>&1 || { losetup -d "$dev"; fail "mkfs.ntfs"; }
losetup -d "$dev"
nothing() {
    local rc=0
    "$STATUS" --entries-dir "$MNT" >"$WORK/none.out" 2>"$WORK/none.err" || rc=$?
    [ "$rc" = 1 ] && [ ! -s "$WORK/none.out" ] || { cat "$WORK/none.out"; fail "--entries-dir without an installation: status $rc"; }
    echo "ok: --entries-dir without an installation: exit status 1, nothing printed"
}
with_mounted "$q" ro nothing
