# The previous case's loop device, mount and files are gone.
[ -z "$(ls -A .)" ] || die "scratch directory not empty: $(ls -A .)"
! grep -q '^/dev/loop' /proc/mounts || die "a loop mount survived: $(grep loop /proc/mounts)"
[ -z "$(losetup -a)" ] || die "a loop device survived: $(losetup -a)"
