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
