# quintaro-status on real installations, one damage case at a time. Sourced
# by the host scripts (ext4, btrfs and NTFS) and by the guest case (FAT).
# The caller sets:
#   STATUS     the quintaro-status program
#   WORK       a scratch directory
#   MOUNT_RO   the command (array) that mounts DEVICE DIR read-only
#   MOUNT_RW   the same read-write
#   SUBDIR     the install directory below the mount point
#   CHECK_JSON 1 to check the JSON report with jq as well
# and may define unprotect FILE (lifts the loader file's protection).

fail() { echo "FAIL: $*"; exit 1; }

# The NTFS tests' start: their tools checked, and a fresh 16 MiB NTFS image
# made by mkfs.ntfs at PATH.
#   pristine_ntfs PATH
pristine_ntfs() {
    local tool dev
    for tool in mkfs.ntfs ntfs-3g losetup jq; do
        command -v "$tool" >/dev/null || fail "missing tool: $tool (run scripts/install-packages)"
    done
    truncate -s 16M "$1"
    dev=$(losetup -f --show "$1")
    mkfs.ntfs -q -F -f "$dev" >/dev/null 2>&1 || { losetup -d "$dev"; fail "mkfs.ntfs"; }
    losetup -d "$dev"
}

# released DEV IMAGE: waits (up to 30 s) until the loop device no longer
# holds the image. A FUSE file system's daemon (ntfs-3g) may still hold the
# device after umount returns, and its last close writes what it left in
# the device's cache into the image; the next mount must not see that land.
released() {
    local backing=/sys/block/${1#/dev/}/loop/backing_file image i
    image=$(realpath "$2")
    for i in $(seq 300); do
        [ "$(cat "$backing" 2>/dev/null)" = "$image" ] || return 0
        sleep 0.1 2>/dev/null || sleep 1
    done
    fail "$1 still holds $2"
}

# with_mounted IMAGE ro|rw CMD...: CMD with the image attached to a loop
# device of its own and mounted on $MNT; undone on every path.
with_mounted() {
    local image=$1 mode=$2
    shift 2
    (
        MNT=$WORK/mnt
        mkdir -p "$MNT"
        DEV=$(losetup -f --show "$image") || fail "losetup $image"
        trap 'umount "$MNT" 2>/dev/null || true; losetup -d "$DEV"; released "$DEV" "$image"' EXIT
        if [ "$mode" = ro ]; then
            "${MOUNT_RO[@]}" "$DEV" "$MNT" >/dev/null || fail "mount -o ro $image"
        else
            "${MOUNT_RW[@]}" "$DEV" "$MNT" >/dev/null || fail "mount $image"
        fi
        "$@"
        umount "$MNT" || fail "umount $image"
    )
}

# capture NAME: quintaro-status on the mounted installation, the text in
# NAME.txt and its exit status in NAME.rc, the JSON report in NAME.json.
capture() {
    local name=$1 rc=0 jrc=0
    "$STATUS" "$MNT/$SUBDIR" >"$WORK/$name.txt" 2>"$WORK/$name.err" || rc=$?
    "$STATUS" --json "$MNT/$SUBDIR" >"$WORK/$name.json" 2>/dev/null || jrc=$?
    echo "$rc" >"$WORK/$name.rc"
    [ "$rc" = "$jrc" ] || fail "$name: exit status $rc, with --json $jrc"
}

# run_row NAME PRISTINE DAMAGE WANT_RC WANT_LAST [LINE...]: a fresh copy of
# the pristine installation, damaged by the function DAMAGE (given the
# image; "-" for none), read by quintaro-status on a read-only mount. Every
# byte of the image must stay as it was; the exit status, the last line and
# each LINE must be as given.
run_row() {
    local name=$1 pristine=$2 damage=$3 want_rc=$4 want_last=$5
    shift 5
    local image=$WORK/$name.img
    cp "$pristine" "$image"
    [ "$damage" = - ] || "$damage" "$image"
    local before after
    before=$(sha256sum <"$image")
    with_mounted "$image" ro capture "$name"
    after=$(sha256sum <"$image")
    [ "$before" = "$after" ] || fail "$name: the image changed while quintaro-status read it"

    local out=$WORK/$name.txt rc
    rc=$(cat "$WORK/$name.rc")
    show() { cat "$out" "$WORK/$name.err"; }
    [ "$rc" = "$want_rc" ] || { show; fail "$name: exit status $rc, expected $want_rc"; }
    [ "$(tail -n 1 "$out")" = "$want_last" ] || { show; fail "$name: last line, expected '$want_last'"; }
    local l
    for l in "$@"; do
        grep -qxF -- "$l" "$out" || { show; fail "$name: no line '$l'"; }
    done
    if [ "${CHECK_JSON:-0}" = 1 ]; then
        local j=$WORK/$name.json
        jq -e . "$j" >/dev/null || { cat "$j"; fail "$name: the JSON report does not parse"; }
        [ "$(jq -r .verdict "$j")" = "$want_last" ] || { cat "$j"; fail "$name: JSON verdict"; }
        [ "$(jq -r .boots "$j")" = "$([ "$want_rc" = 0 ] && echo true || echo false)" ] ||
            { cat "$j"; fail "$name: JSON boots"; }
    fi
    rm -f "$image"
    echo "ok: $name: $want_last"
}

# The loader's first sector, from the boot sector (bytes 282-285).
loader_pointer() {
    od -An -tu4 -j282 -N4 "$1" | tr -d ' '
}

# Damage: the loader file copied away and back. The copy goes back while
# the old blocks are still held by the file under another name, so its
# blocks move for certain.
move_loader() {
    local f=$MNT/$SUBDIR/mevrodi.sys
    ! type unprotect >/dev/null 2>&1 || unprotect "$f"
    cp "$f" "$WORK/away"
    mv "$f" "$MNT/$SUBDIR/held"
    cp "$WORK/away" "$f"
    sync
    rm -f "$MNT/$SUBDIR/held" "$WORK/away"
}
damage_moved() { with_mounted "$1" rw move_loader; }

# Damage: the first sector zeroed.
damage_zero_boot() {
    dd if=/dev/zero of="$1" bs=512 count=1 conv=notrunc 2>/dev/null
}

# Damage: loader sector 40 (the file lies in one piece on these small file
# systems) overwritten.
damage_sector() {
    local p
    p=$(loader_pointer "$1")
    head -c 512 /dev/zero | tr '\0' '\125' | dd of="$1" bs=512 seek=$((p + 40)) conv=notrunc 2>/dev/null
}
