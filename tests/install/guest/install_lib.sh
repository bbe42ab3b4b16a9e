# Helpers shared by the install and FAT guest cases. Sourced by each case.
# $KIT_FILES holds install_check, boot.bin (the unpatched boot sector) and
# loader.bin (the unpatched loader image).

CHECK="$KIT_FILES/install_check"
[ -x "$CHECK" ] || die "install_check missing from the guest files"

# new_fs NAME SIZE MKFS... : makes an image in the scratch directory,
# attaches it, formats it with MKFS and mounts it. Sets DEV and MNT.
new_fs() {
    name=$1 size=$2
    shift 2
    truncate -s "$size" "$KIT_SCRATCH/$name.img"
    DEV=$(losetup -f --show "$KIT_SCRATCH/$name.img") || die "losetup failed"
    "$@" "$DEV" >/dev/null 2>&1 || die "$* $DEV failed"
    MNT="$KIT_SCRATCH/mnt-$name"
    mkdir -p "$MNT"
    mount "$DEV" "$MNT" || die "mount $DEV failed"
}

# done_fs: unmounts MNT and detaches DEV.
done_fs() {
    umount "$MNT" || die "umount $MNT failed"
    losetup -d "$DEV" || die "losetup -d $DEV failed"
}

# snapshot DEV FILE: the first 64 KiB of the device.
snapshot() {
    sync
    dd if="$1" of="$2" bs="${3:-65536}" count=1 iflag=direct 2>/dev/null || dd if="$1" of="$2" bs="${3:-65536}" count=1 2>/dev/null
}

# run_quintaro STATUS ARGS... : runs quintaro, its standard error in
# $KIT_SCRATCH/err; fails the case when the exit status is not STATUS.
run_quintaro() {
    want=$1
    shift
    set +e
    quintaro "$@" 2>"$KIT_SCRATCH/err"
    got=$?
    set -e
    if [ "$got" != "$want" ]; then
        cat "$KIT_SCRATCH/err" >&2
        die "quintaro $* exited $got, expected $want"
    fi
}

# err_has TEXT: the last standard error holds the line TEXT.
err_has() {
    grep -qxF "$1" "$KIT_SCRATCH/err" || { cat "$KIT_SCRATCH/err" >&2; die "no line \"$1\" on standard error"; }
}

# check KIND ARGS... : install_check with the unpatched images; prints the
# report and fails the case when the installation does not hold together.
check() {
    kind=$1
    shift
    "$CHECK" --kind "$kind" --template "$KIT_FILES/boot.bin" --image "$KIT_FILES/loader.bin" "$@" ||
        die "install_check $kind $* failed"
}

# same_bytes FILE1 FILE2 WHAT
same_bytes() {
    cmp -s "$1" "$2" || die "$3 changed"
}

# head_bytes FILE COUNT OUT: the first COUNT bytes of FILE.
head_bytes() {
    dd if="$1" of="$3" bs="$2" count=1 2>/dev/null
}

GEOMETRY_WARNING="Warning: unable to obtain device geometry (defaulting to 64 heads, 32 sectors)"
