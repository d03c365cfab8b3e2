// Ground truth as JSON. Layout (positions in image pixels, pixel (i, j) covering
// [i, i + 1) x [j, j + 1); plate positions in plate units):
//
//   {"version": 1, "kind": "dotgrid" | "checkerboard", "width": W, "height": H,
//    "camera": {"homography": [[h00, h01, h02], [h10, h11, h12], [h20, h21, h22]],
//               "k1": k1, "k2": k2, "distortionCentre": [x, y], "distortionRadius": R},
//   dot grid:
//    "grid": {"rows": r, "cols": c, "pitch": [px, py], "diameter": d},
//    "marker": {"present": false} |
//              {"present": true, "cell": [i, j], "plate": [X, Y], "image": [x, y], "inside": b,
//               "bars": [{"centre": [X, Y], "length": l, "width": w, "angleDeg": a}, ...]},
//    "dots": [{"index": [i, j], "plate": [X, Y], "image": [x, y], "inside": b}, ...]
//   checkerboard:
//    "board": {"rows": r, "cols": c, "tile": [tx, ty]},
//    "vertices": [{"index": [i, j], "plate": [X, Y], "image": [x, y], "inside": b,
//                  "label": [i, j] (with a fiducial or DataMatrix symbols only),
//                  "junction": b (with DataMatrix symbols only)}, ...],
//    "symbols": [{"vertex": [i, j], "label": [X, Y], "text": "...", "modules": [mx, my],
//                 "module": m, "plate": [[po], [px], [popp], [py]], "corners": [[po], [px],
//                 [popp], [py]], "inside": b}, ...] (with DataMatrix symbols only)}
//   (a symbol's corners in order around it: where its solid bars meet, the end of its x
//   bar, the opposite corner, the end of its y bar; "plate" in plate units, "corners" in
//   image pixels)
//
// The homography maps plate to undistorted image; the distortion then moves an image point
// u to c + (u - c)(1 + k1 r^2 + k2 r^4), r = |u - c| / R.
#include <string>

#include "render/json.h"
#include "render/render.h"

using json = kcJson;

namespace {

json head(const char* kind, int width, int height, const kcRenderCamera& cam) {
  json h = json::array();
  for (int r = 0; r < 3; ++r)
    h.push_back(
        {cam.homography().element(r, 0), cam.homography().element(r, 1), cam.homography().element(r, 2)});
  return {{"version", kcJsonFormatVersion},
          {"kind", kind},
          {"width", width},
          {"height", height},
          {"camera",
           {{"homography", h},
            {"k1", cam.k1()},
            {"k2", cam.k2()},
            {"distortionCentre", kfJsonVector(cam.distortionCentre())},
            {"distortionRadius", cam.distortionRadius()}}}};
}

template <class Point>
json point(const Point& p) {
  json j = {{"index", {p.i, p.j}},
            {"plate", kfJsonVector(p.plate)},
            {"image", kfJsonVector(p.image)},
            {"inside", p.inside}};
  // Fiducial plates: the plate label the fiducial rules give the vertex.
  if constexpr (requires { p.label; }) {
    if (p.label) j["label"] = {p.label->first, p.label->second};
  }
  return j;
}

}  // namespace

std::string kfRenderTruthJson(const kcDotGridTruth& t) {
  json j = head("dotgrid", t.width, t.height, t.camera);
  j["grid"] = {{"rows", t.rows}, {"cols", t.cols}, {"pitch", {t.pitchX, t.pitchY}}, {"diameter", t.diameter}};
  json marker = {{"present", t.hasMarker}};
  if (t.hasMarker) {
    json bars = json::array();
    for (const kcRenderBar& b : t.markerBars)
      bars.push_back({{"centre", kfJsonVector(b.centre)},
                      {"length", b.length},
                      {"width", b.width},
                      {"angleDeg", b.angleDeg}});
    marker["cell"] = {t.markerCellX, t.markerCellY};
    marker["plate"] = kfJsonVector(t.markerPlate);
    marker["image"] = kfJsonVector(t.markerImage);
    marker["inside"] = t.markerInside;
    marker["bars"] = bars;
  }
  j["marker"] = marker;
  json dots = json::array();
  for (const kcDotTruth& d : t.dots) dots.push_back(point(d));
  j["dots"] = dots;
  return kfJsonText(j) + "\n";
}

std::string kfRenderTruthJson(const kcCheckerTruth& t) {
  json j = head("checkerboard", t.width, t.height, t.camera);
  j["board"] = {{"rows", t.rows}, {"cols", t.cols}, {"tile", {t.tileX, t.tileY}}};
  json vertices = json::array();
  const bool symbols = !t.symbols.empty();
  for (const kcVertexTruth& v : t.vertices) {
    vertices.push_back(point(v));
    if (symbols) vertices.back()["junction"] = v.junction;
  }
  j["vertices"] = vertices;
  if (symbols) {
    json list = json::array();
    for (const kcSymbolTruth& s : t.symbols)
      list.push_back(
          {{"vertex", {s.i, s.j}},
           {"label", {s.label.first, s.label.second}},
           {"text", s.text},
           {"modules", {s.modulesX, s.modulesY}},
           {"module", s.module},
           {"plate",
            {kfJsonVector(s.platePo), kfJsonVector(s.platePx), kfJsonVector(s.platePopp),
             kfJsonVector(s.platePy)}},
           {"corners", {kfJsonVector(s.po), kfJsonVector(s.px), kfJsonVector(s.popp), kfJsonVector(s.py)}},
           {"inside", s.inside}});
    j["symbols"] = list;
  }
  return kfJsonText(j) + "\n";
}
