#!/bin/sh
# Makes the benchmark's input: a 12-megapixel (4000x3000) photo-like picture
# (a blurred plasma fractal with fine noise) as a 4:2:0 baseline JPEG file.
#   bench/make-photo.sh OUTPUT.jpg
set -eu
out=${1:?usage: make-photo.sh OUTPUT.jpg}
convert -size 4000x3000 -seed 7 plasma:fractal -blur 0x2 -attenuate 0.3 +noise Gaussian ppm:- |
    cjpeg -quality 90 -sample 2x2,1x1,1x1 -baseline >"$out"
