#!/bin/sh
# Makes the benchmark's inputs, 12-megapixel (4000x3000) 4:2:0 baseline JPEG
# files, the same bytes on every run (fixed seeds):
#   bench/make-photo.sh OUTPUT.jpg           a photo-like picture: a blurred
#                                            plasma fractal with fine noise
#   bench/make-photo.sh --noisy OUTPUT.jpg   a noisy one: the plasma fractal
#                                            unblurred, with stronger
#                                            Gaussian noise, quality 90
set -eu
noisy=false
if [ "${1:-}" = --noisy ]; then
    noisy=true
    shift
fi
out=${1:?usage: make-photo.sh [--noisy] OUTPUT.jpg}
if $noisy; then
    convert -size 4000x3000 -seed 11 plasma:fractal -attenuate 0.6 +noise Gaussian ppm:- |
        cjpeg -quality 90 -sample 2x2,1x1,1x1 -baseline >"$out"
else
    convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian ppm:- |
        cjpeg -quality 90 -sample 2x2,1x1,1x1 -baseline >"$out"
fi
