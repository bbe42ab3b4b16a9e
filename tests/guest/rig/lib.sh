# Helpers for guest cases; sourced before each case.

# Prints its arguments and ends the case as failed.
die() {
    echo "FAILED: $*" >&2
    exit 1
}

# Runs a command that must fail; ends the case when it succeeds.
must_fail() {
    if "$@"; then
        die "expected to fail: $*"
    fi
    return 0
}

# Mounts a FAT file system with a character set this kernel has.
mount_fat() {
    mount -t vfat -o iocharset=iso8859-1 "$@"
}

# Puts Linux's dm-log-writes target over drive 1 as $dev (/dev/mapper/kitlog),
# with drive 2 the log of every write and flush that reaches it, in order.
start_write_log() {
    export DM_DISABLE_UDEV=1
    command -v dmsetup >/dev/null || die "missing tool: dmsetup"
    local sectors
    sectors=$(blockdev --getsz "$KIT_DRIVE1")
    dmsetup create kitlog --table "0 $sectors log-writes $KIT_DRIVE1 $KIT_DRIVE2" ||
        die "dmsetup create failed (dm_log_writes loaded?)"
    dev=/dev/mapper/kitlog
    [ -b $dev ] || die "no $dev"
}

# Marks the log with NAME once everything written so far is in it: written
# back and flushed from the disk's cache (an fsync of the device).
mark_flushed_log() {
    sync
    dd if=/dev/null of=$dev conv=fsync,notrunc 2>/dev/null
    dmsetup message kitlog 0 mark "$1"
}
