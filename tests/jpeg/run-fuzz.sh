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
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 "$work/corpus" "$work/seeds"
