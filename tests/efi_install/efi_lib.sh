# Helpers of the quintaro-efi guest cases.
OLD=$KIT_FILES/fixture-old.efi
NEW=$KIT_FILES/fixture-new.efi
OTHER=$KIT_FILES/fixture-other.efi
MNT=$KIT_SCRATCH/esp

# Mounts the ESP drive on $MNT ("ro" for read-only).
mount_esp() {
    DEV=$(losetup -f --show "$KIT_DRIVE1") || die "losetup failed"
    mkdir -p "$MNT"
    mount_fat ${1:+-o "$1"} "$DEV" "$MNT" || die "mounting the ESP failed"
}

# run_efi STATUS ARGS...: runs quintaro-efi, which must end with STATUS;
# its standard output and error are in $OUT and $ERR.
run_efi() {
    local want=$1 status=0
    shift
    quintaro-efi "$@" >"$KIT_SCRATCH/out" 2>"$KIT_SCRATCH/err" || status=$?
    OUT=$(cat "$KIT_SCRATCH/out")
    ERR=$(cat "$KIT_SCRATCH/err")
    [ "$status" = "$want" ] || die "quintaro-efi $* ended with $status, not $want; out: $OUT; err: $ERR"
}

out_has() { grep -qF -- "$1" <<<"$OUT" || die "output lacks \"$1\": $OUT"; }
err_has() { grep -qF -- "$1" <<<"$ERR" || die "errors lack \"$1\": $ERR"; }

# only_names DIR NAME...: DIR holds exactly these names (no temporary file
# left), compared without case as FAT does (a replaced file may keep the
# case of the name it had).
only_names() {
    local dir=$1 got want
    shift
    got=$(ls -A "$dir" | tr a-z A-Z | sort | tr '\n' ' ')
    want=$([ $# = 0 ] || printf '%s\n' "$@" | tr a-z A-Z | sort | tr '\n' ' ')
    [ "$got" = "$want" ] || die "$dir holds \"$got\", not \"$want\""
}

same_file() { cmp -s "$1" "$2" || die "$1 is not $2"; }
