# Re-installs over the working installation, each with one write-class
# system call failing (strace): the n-th pwrite64 (loader image, ADV,
# patched image, boot sector), either fsync of the new file, and the rename
# that would give it the loader's name. Every run must fail with a message
# and leave the installed loader file, its protection and the boot sector
# exactly as they were, with no temporary file.
mnt=$KIT_SCRATCH/mnt
dir=$mnt/boot/tk
mkdir -p "$mnt"
mount "$KIT_DRIVE1" "$mnt"
cp "$dir/mevrodi.sys" "$KIT_SCRATCH/loader"

sector0() {
    sync
    dd if="$KIT_DRIVE1" of="$1" bs=512 count=1 iflag=direct 2>/dev/null
}
sector0 "$KIT_SCRATCH/start"

for point in pwrite64:1 pwrite64:2 pwrite64:3 pwrite64:4 fsync:1 fsync:2 rename:1; do
    call=${point%:*} when=${point#*:}
    status=0
    # (A sanitizer build's leak checker cannot run under strace.)
    ASAN_OPTIONS=detect_leaks=0 strace -qq -o /dev/null -e trace="$call" -e inject="$call:error=EIO:when=$when" \
        quintaro -i --once "never installed" "$dir" 2>"$KIT_SCRATCH/err" || status=$?
    [ $status = 1 ] || { cat "$KIT_SCRATCH/err"; die "$point: status $status instead of 1"; }
    grep -q "Input/output error" "$KIT_SCRATCH/err" || { cat "$KIT_SCRATCH/err"; die "$point: no message of the failure"; }
    cmp -s "$KIT_SCRATCH/loader" "$dir/mevrodi.sys" || die "$point: the loader file changed"
    lsattr "$dir/mevrodi.sys" | cut -d' ' -f1 | grep -q i || die "$point: the loader file lost its immutable flag"
    [ ! -e "$dir/mevrodi.tmp" ] || die "$point: the temporary file is left"
    sector0 "$KIT_SCRATCH/now"
    cmp -s "$KIT_SCRATCH/start" "$KIT_SCRATCH/now" || die "$point: the boot sector changed"
done

umount "$mnt"
e2fsck -fn "$KIT_DRIVE1" >"$KIT_SCRATCH/fsck" 2>&1 || { cat "$KIT_SCRATCH/fsck"; die "e2fsck found errors"; }
