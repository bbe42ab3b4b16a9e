# Reads an ADV independently of quintaro.
#
# adv_records SOURCE OFFSET: prints the records of the 1024-byte ADV at byte
# OFFSET of SOURCE (a file or a device), one "TAG TEXT" line each. Fails when
# the two copies differ or are not valid (magics, checksum, list, zero tail).
adv_records() {
    local src=$1 off=$2 tmp=$KIT_SCRATCH/adv
    dd if="$src" of="$tmp" bs=512 skip=$((off / 512)) count=2 2>/dev/null
    [ "$(stat -c %s "$tmp")" = 1024 ] || die "$src: no ADV at byte $off"
    dd if="$tmp" of="$tmp.1" bs=512 count=1 2>/dev/null
    dd if="$tmp" of="$tmp.2" bs=512 skip=1 count=1 2>/dev/null
    cmp -s "$tmp.1" "$tmp.2" || die "$src: the two ADV copies differ"
    local w
    w=($(od -An -tu4 -v "$tmp.1"))
    [ ${#w[@]} = 128 ] || die "$src: od gave ${#w[@]} words"
    [ "${w[0]}" = $((0x5A2D2FA5)) ] || die "$src: bad ADV head magic"
    [ "${w[127]}" = $((0xDD28BF64)) ] || die "$src: bad ADV tail magic"
    local sum=0 i
    for ((i = 1; i < 127; i++)); do
        sum=$(((sum + w[i]) & 0xffffffff))
    done
    [ $sum = $((0xA3041767)) ] || die "$src: bad ADV checksum"
    local b p=0 tag len
    b=($(od -An -tu1 -v -j 8 -N 500 "$tmp.1"))
    while ((p + 2 <= 500 && b[p] != 0)); do
        tag=${b[p]} len=${b[p + 1]}
        ((p + 2 + len <= 500)) || die "$src: ADV record runs past the payload"
        echo "$tag $(dd if="$tmp.1" bs=1 skip=$((8 + p + 2)) count=$len 2>/dev/null)"
        p=$((p + 2 + len))
    done
    for ((; p < 500; p++)); do
        [ "${b[p]}" = 0 ] || die "$src: non-zero byte after the ADV records"
    done
}
