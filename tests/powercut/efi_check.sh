# Host side, after the recording boot: the disk as a power cut leaves it
# after each log entry from the mark "update" to the mark "done" (every
# write after the cut lost) holds, at both paths, the old EFI loader or the
# new one whole, read with mtools; at the mark "done", when quintaro-efi has
# exited, the new one at both.
replay=$KIT_BUILD_DIR/tests/powercut/log_replay
[ -x "$replay" ] || { echo "missing $replay"; exit 1; }
for t in mcopy cmp cp; do command -v "$t" >/dev/null || { echo "missing tool: $t"; exit 1; }; done
"$replay" log.img list >entries.txt
update=$(awk '$2 == "mark" && $5 == "update" { print $1; exit }' entries.txt)
done_mark=$(awk '$2 == "mark" && $5 == "done" { print $1; exit }' entries.txt)
[ -n "$update" ] && [ -n "$done_mark" ] || { echo "the log lacks the marks"; exit 1; }

# loader_at IMAGE PATH: "old", "new" or what else the file at PATH is.
loader_at() {
    rm -f got.efi
    if ! MTOOLS_SKIP_CHECK=1 mcopy -n -i "$1" "::$2" got.efi 2>mcopy.err; then
        echo "unreadable ($(tr '\n' ' ' <mcopy.err))"
    elif cmp -s got.efi files/old.efi; then
        echo old
    elif cmp -s got.efi files/new.efi; then
        echo new
    else
        echo "neither ($(stat -c %s got.efi) bytes)"
    fi
}

cp --sparse=always base.img work.img
done_to=0
old=0 new=0 bad=0
for cut in $(seq "$update" "$done_mark"); do
    "$replay" log.img apply work.img "$done_to" "$cut" 0
    done_to=$cut
    for path in /EFI/tarvoken/tarvokenx64.efi /EFI/BOOT/BOOTX64.EFI; do
        got=$(loader_at work.img $path)
        case $got in
        old) old=$((old + 1)) ;;
        new) new=$((new + 1)) ;;
        *) bad=$((bad + 1)); echo "cut after $cut entries: $path is $got" ;;
        esac
        if [ "$cut" = "$done_mark" ] && [ "$got" != new ]; then
            bad=$((bad + 1)); echo "after quintaro-efi exited: $path is $got, not the new loader"
        fi
    done
done
rm -f work.img got.efi
echo "efi: $((done_mark - update + 1)) cuts: $old paths with the old loader, $new with the new, $bad neither"
[ "$bad" = 0 ]
