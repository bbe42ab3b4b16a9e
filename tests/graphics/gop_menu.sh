#!/bin/bash
# The graphical menu under OVMF, judged from QEMU's screen dumps and the
# serial port: the background picture jpeg.mod decodes (compared with
# libjpeg-turbo's djpeg), the selected entry's bar where the menu puts it in
# loader.conf's colours, moving with a key, the editor and the countdown
# drawn; the picture scaled to fill the screen; the fallbacks when the
# picture is damaged or the module missing or damaged; console-mode max;
# the text menu without a graphics output.
# Six boots of about 8 s each. Everything is made on the host (mtools);
# nothing is mounted.
#   gop_menu.sh EFI_IMAGE JPEG_MOD
set -euo pipefail
efi=$(realpath "${1:?usage: gop_menu.sh EFI_IMAGE JPEG_MOD}") mod=$(realpath "${2:?}")
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "gop_menu: $*"; exit 1; }
for f in "$efi" "$mod" /usr/share/OVMF/OVMF_CODE_4M.fd /usr/share/OVMF/OVMF_VARS_4M.fd; do
    [ -f "$f" ] || fail "missing $f"
done
for t in mkfs.fat mmd mcopy sfdisk cjpeg djpeg perl qemu-system-x86_64 mkfifo; do
    command -v $t >/dev/null || fail "missing $t (run scripts/install-packages)"
done
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d /tmp/kit-gop-menu.XXXXXX)
qemu_pid= reader_pid=
cleanup() {
    for pid in $qemu_pid $reader_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# The picture: gradients and a chequer, 400 x 300, chroma not subsampled.
perl -e 'my ($w, $h) = (400, 300); print "P6\n$w $h\n255\n";
    for my $y (0 .. $h - 1) { for my $x (0 .. $w - 1) {
        print pack("C3", $x * 255 / ($w - 1), $y * 255 / ($h - 1),
                   (int($x / 50) + int($y / 50)) % 2 ? 200 : 40) } }' >picture.ppm
cjpeg -quality 95 -sample 1x1 picture.ppm >background.jpg
djpeg -pnm -nosmooth background.jpg >expected.ppm
head -c 400 background.jpg >damaged.jpg

# start NAME LOADER_CONF PICTURE MODULE [VGA]: the disk, then OVMF with the
# serial port in NAME.serial and the monitor on a pipe.
start() {
    local name=$1 conf=$2 picture=$3 module=$4 vga=${5:-std}
    rm -f esp.img disk.img
    truncate -s 64M esp.img
    mkfs.fat -F 32 -h 2048 esp.img >/dev/null
    mmd -i esp.img ::/EFI ::/EFI/BOOT ::/loader ::/loader/entries
    mcopy -i esp.img "$efi" ::/EFI/BOOT/BOOTX64.EFI
    [ -z "$module" ] || mcopy -i esp.img "$module" ::/EFI/BOOT/jpeg.mod
    printf '%b' "$conf" >loader.conf
    mcopy -i esp.img loader.conf ::/loader/
    [ -z "$picture" ] || mcopy -i esp.img "$picture" ::/loader/background.jpg
    printf 'title First entry\nlinux /vmlinuz-missing\nsort-key a\n' >a.conf
    printf 'title Second entry\nlinux /vmlinuz-missing\nsort-key b\n' >b.conf
    mcopy -i esp.img a.conf b.conf ::/loader/entries/
    truncate -s 80M disk.img
    printf 'label: gpt\nstart=2048, size=131072, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n' |
        sfdisk -q disk.img
    dd if=esp.img of=disk.img bs=512 seek=2048 conv=notrunc,sparse 2>/dev/null
    cp /usr/share/OVMF/OVMF_VARS_4M.fd vars.fd
    rm -f mon.in mon.out
    mkfifo mon.in mon.out
    serial=$name.serial
    : >"$serial"
    qemu-system-x86_64 -accel tcg -m 512 -display none -no-reboot -net none -vga "$vga" \
        -drive if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd \
        -drive if=pflash,format=raw,file=vars.fd -drive file=disk.img,format=raw \
        -serial file:"$serial" -chardev pipe,id=mon,path=mon -mon chardev=mon,mode=readline \
        >qemu.log 2>&1 &
    qemu_pid=$!
    # Both ends opened read-write, which never blocks, also when QEMU did
    # not start.
    exec 3<>mon.in
    cat 0<>mon.out >monitor.log &
    reader_pid=$!
}

stop() {
    exec 3>&-
    for pid in $qemu_pid $reader_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    qemu_pid= reader_pid=
}

# The serial port's text without escapes.
text() { tr -d '\r' <"$serial" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g'; }

wait_for() {
    for _ in $(seq 1200); do
        text | grep -qF -- "$1" && return 0
        kill -0 "$qemu_pid" 2>/dev/null || break
        sleep 0.1
    done
    text
    fail "$name: no \"$1\" on the serial port"
}

# A screen dump once the screen has settled.
dump() {
    sleep 2
    rm -f "$1"
    echo "screendump $work/$1" >&3
    for _ in $(seq 100); do
        [ -s "$1" ] && sleep 0.5 && return 0
        sleep 0.1
    done
    fail "no screen dump $1"
}

check() {
    [ -z "${KIT_KEEP_DUMPS:-}" ] || cp "$1" "$KIT_KEEP_DUMPS/"
    perl "$here/screen_check.pl" "$@" || fail "$name: screen check $* failed"
}

conf='timeout menu-force\nbackground /loader/background.jpg\nbackground-mode center\ncolor-normal ffff00\ncolor-highlight 0000ff\ncolor-background 102030\n'
# The screen is OVMF's 1280 x 800; the font's scale is 2 there unless
# loader.conf says otherwise.

name=center
start center "${conf}font-scale 1\n" background.jpg "$mod"
wait_for "graphics: 1280x800, font scale 1"
wait_for "Second entry"
dump center1.ppm
check center1.ppm 1 picture expected.ppm center
check center1.ppm 1 bar 2 16
echo "sendkey down" >&3
wait_for "> 2  Second entry"
dump center2.ppm
check center2.ppm 1 bar 3 17
check center2.ppm 1 picture expected.ppm center
# The editor, drawn as the menu's other rows are.
echo "sendkey e" >&3
wait_for "Edit the command line for this boot"
dump center3.ppm
check center3.ppm 1 text 22
stop
echo "ok: the centred picture as djpeg decodes it, the selected entry's bar moving with Down"

name=fill
start fill "${conf/center/fill}timeout 60\n" background.jpg "$mod"
wait_for "graphics: 1280x800, font scale 2"
wait_for "Second entry"
dump fill.ppm
check fill.ppm 2 picture expected.ppm fill
check fill.ppm 2 text 24
stop
echo "ok: the picture scaled to fill the screen, the countdown drawn"

name=damaged
start damaged "$conf" damaged.jpg "$mod"
wait_for "Second entry"
text | grep -qE '^graphics: background /loader/background.jpg: jpeg: .*; no background picture$' ||
    { text; fail "damaged: no message for the damaged picture"; }
dump damaged.ppm
check damaged.ppm 2 plain
check damaged.ppm 2 bar 2 16
stop
echo "ok: a damaged picture: the message, the menu on the plain background colour"

name=missing
start missing "$conf" background.jpg ""
wait_for "Second entry"
text | grep -qxF 'graphics: jpeg.mod: no jpeg.mod beside the loader; no background picture' ||
    { text; fail "missing: no message for the missing module"; }
dump missing.ppm
check missing.ppm 2 plain
stop
echo "ok: no jpeg.mod: the message, the menu on the plain background colour"

# A module that is no object (cut short): refused with a line; the largest
# graphics mode, as console-mode max asks.
head -c 3000 "$mod" >cut.mod
name=cut
start cut "${conf}console-mode max\n" background.jpg cut.mod
wait_for "Second entry"
text | grep -qxF 'graphics: jpeg.mod: bad section headers; no background picture' ||
    { text; fail "cut: no message for the damaged module"; }
mode=$(text | sed -n 's/^graphics: \([0-9]*\)x\([0-9]*\), font scale .*/\1 \2/p')
[ -n "$mode" ] && [ $((${mode% *} * ${mode#* })) -gt $((1280 * 800)) ] ||
    { text; fail "cut: console-mode max did not take a larger mode than 1280x800"; }
stop
echo "ok: a damaged jpeg.mod: the message; console-mode max: $mode"

# No graphics output at all: the text menu, on the serial port as always.
name=novga
start novga "$conf" background.jpg "$mod" none
wait_for "graphics: no graphics output, the text menu is used"
wait_for "Second entry"
echo "sendkey down" >&3
wait_for "> 2  Second entry"
stop
echo "ok: without a graphics output the text menu"
