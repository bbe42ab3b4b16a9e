# Host side, before the install boot:
#  disk.img   ext4 with the hand-over entries and /boot/tk for the loader;
#  disk2.img  the disk they hand over to (BIOS disk hd1): an MBR partition
#             table behind the probe marked '0' as its code, the probe
#             marked '1' and '2' at the start of partitions 1 and 2, a
#             sector without 0x55AA at the start of partition 3, and an
#             empty fourth entry.
probe=$KIT_BUILD_DIR/tests/mbr/probe_entry.bin
[ "$(stat -c %s "$probe" 2>/dev/null)" = 512 ] || { echo "missing $probe"; exit 1; }
mkdir -p root/boot/tk root/loader/entries
printf 'timeout 3\n' >root/loader/loader.conf
entry() {
    printf 'title %s\nsort-key %s\nchainload %s\n' "$3" "$2" "$4" >"root/loader/entries/$1.conf"
}
entry disk a "Second disk" "hd1 0"
entry part b "Second disk partition 2" "hd1 2"
entry empty c "Missing partition" "hd1 4"
entry unsigned d "Partition without signature" "hd1 3"
entry nodisk e "No such disk" "hd7"
entry bad f "Bad target" "hd1 5"
truncate -s 32M disk.img
mkfs.ext4 -q -F -d root disk.img

truncate -s 8M disk2.img
printf 'label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=4096, type=83\nstart=8192, size=2048, type=83\n' |
    sfdisk -q disk2.img
put_probe() { # MARKER SECTOR BYTES
    { head -c 2 "$probe"; printf '%s' "$1"; tail -c +4 "$probe"; } | head -c "$3" |
        dd of=disk2.img bs=512 seek="$2" conv=notrunc status=none
}
put_probe 0 0 440
put_probe 1 2048 512
put_probe 2 4096 512
put_probe 3 8192 510
