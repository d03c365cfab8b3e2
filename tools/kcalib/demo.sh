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

echo "Pictures: $out/grid.png (plate), $out/grid_diag/index.html (diagnostics);"
echo "ground truth of the rendered plate: $out/grid_truth.json"
