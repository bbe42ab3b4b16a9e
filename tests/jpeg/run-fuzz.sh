#!/bin/sh
# Runs the libFuzzer target for a bounded time on a seed corpus made with
# cjpeg:  run-fuzz.sh FUZZER SECONDS
set -eu
fuzzer=$1
seconds=$2
for tool in cjpeg convert "$fuzzer"; do
    command -v "$tool" >/dev/null 2>&1 || [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/seeds" "$work/corpus"
convert -size 40x24 -seed 3 plasma:fractal "$work/src.ppm"
n=0
for opts in "-grayscale" "-sample 2x2" "-sample 2x1 -restart 1B" "-sample 1x2 -optimize" \
            "-sample 1x1 -quality 100" "-grayscale -sample 2x2 -restart 1"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    cjpeg -baseline $opts -outfile "$work/seeds/seed$n.jpg" "$work/src.ppm"
done
printf '\377\330\377\331' >"$work/seeds/soi-eoi.jpg"
# 32x8, 2x1 sampling, a scan that names component 1 three times, so that the
# chroma reads DC table 0 (values 0, 1, 0x12, 0x21) as its AC table too.
printf '\377\330\377\333\000\103\000' >"$work/seeds/tables.jpg"
i=0
while [ $i -lt 64 ]; do printf '\001'; i=$((i + 1)); done >>"$work/seeds/tables.jpg"
printf '\377\300\000\021\010\000\010\000\040\003\001\041\000\002\021\000\003\021\000%b%b%b' \
    '\377\304\000\027\000\000\004\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\001\022\041' \
    '\377\304\000\027\020\000\004\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\360\001\021' \
    '\377\332\000\014\003\001\000\001\000\001\000\000\077\000\164\164\167\230\357\061\321\321\336\143\274\317\377\331' \
    >>"$work/seeds/tables.jpg"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 "$work/corpus" "$work/seeds"
