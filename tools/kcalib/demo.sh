#!/usr/bin/env bash
# The demo: render sample plates with the project's renderer, run the tool on each, print
# the results and write the diagnostics pictures to the output folder.
set -euo pipefail
tool=$1
out=$2
mkdir -p "$out"

echo "== Dot grid with marker: 1280x1024, pitch 40 px, turned 5 degrees, blur 0.8, noise 2"
"$tool" render grid --size 1280,1024 --pitch-px 40 --rotation 5 --blur 0.8 --noise 2 --seed 3 \
  -o "$out/grid.png" --truth "$out/grid_truth.json"
# The renderer's plate units: 10 per dot pitch.
"$tool" grid "$out/grid.png" --pitch 10 --diag "$out/grid_diag"
echo

echo "== Checkerboard: 1280x1024, 12x10 tiles of 60 px with a light margin, turned 8 degrees, tilted 20,"
echo "   blur 0.8, noise 2"
"$tool" render checker --size 1280,1024 --tile-px 60 --rows 10 --cols 12 --margin 1 --rotation 8 --tilt 20 \
  --blur 0.8 --noise 2 --seed 5 -o "$out/checker.png" --truth "$out/checker_truth.json"
# The light margin merges with the light edge tiles: corners of the outer ring come from two
# sides of one checker.
"$tool" checker "$out/checker.png" --pitch 10 --need-both-checkers no --diag "$out/checker_diag"
echo

echo "Pictures: $out/grid.png and $out/checker.png (plates), $out/grid_diag/index.html and"
echo "$out/checker_diag/index.html (diagnostics); ground truth: $out/grid_truth.json, $out/checker_truth.json"
