#!/usr/bin/env bash
# The demo: render sample plates with the project's renderer, run the tool on each, print
# the results (and, where python3 is at hand, their error against the renderer's exact
# truth), write the overlay pictures and the diagnostics reports to the output folder, and
# printable targets of each kind as PDF.
set -euo pipefail
tool=$1
out=$2
mkdir -p "$out"

# Positions found (the tool's JSON) against the truth file: how far each lies from its true
# point, and whether the plate labels differ from the truth's by one offset for all points.
compare() {  # result.json truth.json [pitch: also check absolute labels]
  command -v python3 >/dev/null || return 0
  python3 - "$@" <<'PY'
import json, math, sys
res, truth = (json.load(open(p)) for p in sys.argv[1:3])
points = truth.get("dots") or truth["vertices"]
pitch = float(sys.argv[3]) if len(sys.argv) > 3 else None
errs, offsets, wrong = [], set(), 0
for p in res["pairs"]:
    x, y = p["image"]
    t = min(points, key=lambda t: (t["image"][0] - x) ** 2 + (t["image"][1] - y) ** 2)
    errs.append(math.hypot(t["image"][0] - x, t["image"][1] - y))
    offsets.add((round(p["plate"][0] - t["plate"][0], 6), round(p["plate"][1] - t["plate"][1], 6)))
    if pitch and "label" in t:
        wrong += [round(p["plate"][0] / pitch), round(p["plate"][1] / pitch)] != t["label"]
rms = math.sqrt(sum(e * e for e in errs) / len(errs))
labels = "labels consistent" if len(offsets) == 1 else f"{len(offsets)} different label offsets"
if pitch:
    labels += f", {wrong} absolute labels wrong"
print(f"against the truth: {len(errs)} points, RMS {rms:.4f} px, max {max(errs):.4f} px, {labels}")
PY
}

echo "== Dot grid with marker: 1280x1024, pitch 40 px, turned 5 degrees, blur 0.8, noise 2"
"$tool" render grid --size 1280,1024 --pitch-px 40 --rotation 5 --blur 0.8 --noise 2 --seed 3 \
  -o "$out/grid.png" --truth "$out/grid_truth.json"
# The renderer's plate units: 10 per dot pitch.
"$tool" grid "$out/grid.png" --pitch 10 --diag "$out/grid_diag" --overlay "$out/grid_overlay.png"
"$tool" grid "$out/grid.png" --pitch 10 --json >"$out/grid.json"
compare "$out/grid.json" "$out/grid_truth.json"
echo

echo "== A batch: four checkerboard views at once (-j 2), one JSON line each, the summary on stderr"
for k in 1 2 3 4; do
  "$tool" render checker --size 1280,1024 --tile-px 50 --rows 16 --cols 20 --rotation $((k * 9 - 20)) \
    --tilt $((k * 8 - 20)) --blur 0.8 --noise 2 --seed "$k" -o "$out/view$k.png"
done
"$tool" checker "$out"/view?.png -j 2 --overlay "$out/{}_overlay.png" | cut -c1-100
echo "Overlays (what was found, drawn over the image): $out/*_overlay.png"
echo

echo "== Printable targets (PDF, A4; print at 100 %)"
"$tool" target grid --rows 17 --cols 25 --pitch 10mm -o "$out/target_grid.pdf"
"$tool" target checker --rows 8 --cols 11 --tile 20mm -o "$out/target_checker.pdf"
"$tool" target checker --rows 10 --cols 13 --tile 15mm --fiducial -o "$out/target_fiducial.pdf"
"$tool" target checker --rows 10 --cols 13 --tile 15mm --datamatrix --symbol-pitch -o "$out/target_datamatrix.pdf"
echo "Targets: $out/target_*.pdf"
echo

echo "== Checkerboard: 1280x1024, 12x10 tiles of 60 px with a light margin, turned 8 degrees, tilted 20,"
echo "   blur 0.8, noise 2"
"$tool" render checker --size 1280,1024 --tile-px 60 --rows 10 --cols 12 --margin 1 --rotation 8 --tilt 20 \
  --blur 0.8 --noise 2 --seed 5 -o "$out/checker.png" --truth "$out/checker_truth.json"
# The light margin merges with the light edge tiles: corners of the outer ring come from two
# sides of one checker.
"$tool" checker "$out/checker.png" --pitch 10 --need-both-checkers no --diag "$out/checker_diag" \
  --overlay "$out/checker_overlay.png"
"$tool" checker "$out/checker.png" --pitch 10 --need-both-checkers no --json >"$out/checker.json"
compare "$out/checker.json" "$out/checker_truth.json"
echo

echo "== Checkerboard with fiducial: 1024x768, 14x12 tiles of 40 px, turned 120 degrees, tilted 15,"
echo "   uneven lighting; labels are absolute: the vertex beside the fiducial's junction is (-2,-2)"
"$tool" render checker --size 1024,768 --tile-px 40 --rows 12 --cols 14 --fiducial --rotation 120 --tilt 15 \
  --vignetting 0.3 --blur 0.8 --noise 2 --seed 7 -o "$out/fiducial.png" --truth "$out/fiducial_truth.json"
"$tool" checker "$out/fiducial.png" --label fiducial --pitch 10 --diag "$out/fiducial_diag"
"$tool" checker "$out/fiducial.png" --label fiducial --pitch 10 --json >"$out/fiducial.json"
compare "$out/fiducial.json" "$out/fiducial_truth.json" 10
echo

echo "Pictures: $out/grid.png, $out/checker.png and $out/fiducial.png (plates), $out/*_diag/index.html"
echo "(diagnostics); results as JSON: $out/grid.json, $out/checker.json, $out/fiducial.json;"
echo "ground truth: $out/*_truth.json"
