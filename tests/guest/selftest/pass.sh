# Sees the shipped file and program and writes a marker to the drive for
# the host.
[ "$(cat "$KIT_FILES/token.txt")" = "token from the host" ] || die "shipped file differs"
[ "$(command -v quintaro-status)" = /kit/bin/quintaro-status ] || die "the shipped program is not on PATH"
quintaro-status --version | grep -q '^quintaro-status ' || die "the shipped program does not run"
[ "$KIT_DRIVES" = /dev/vda ] && [ "$KIT_DRIVE1" = /dev/vda ] || die "drive names: $KIT_DRIVES"
printf 'GUEST-MARK' | dd of="$KIT_DRIVE1" bs=512 seek=3 conv=notrunc,sync,fsync 2>/dev/null
echo "pass output"
