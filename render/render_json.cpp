// Ground truth as JSON. Layout (positions in image pixels, pixel (i, j) covering
// [i, i + 1) x [j, j + 1); plate positions in plate units):
//
//   {"kind": "dotgrid" | "checkerboard", "width": W, "height": H,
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
//                  "label": [i, j] (with a fiducial only)}, ...]}
//
// The homography maps plate to undistorted image; the distortion then moves an image point
// u to c + (u - c)(1 + k1 r^2 + k2 r^4), r = |u - c| / R.
#include <string>

#include "render/json.h"
#include "render/render.h"

namespace {

void kf_Num(std::string& s, double v) { kfJsonNumber(s, v); }

void kf_Vec(std::string& s, const kcVector<2>& v) {
  s += '[';
  kf_Num(s, v.x());
  s += ',';
  kf_Num(s, v.y());
  s += ']';
}

void kf_Key(std::string& s, const char* key) {
  kfJsonString(s, key);
  s += ':';
}

void kf_Head(std::string& s, const char* kind, int width, int height, const kcRenderCamera& cam) {
  s += '{';
  kf_Key(s, "kind");
  kfJsonString(s, kind);
  s += ',';
  kf_Key(s, "width");
  kf_Num(s, width);
  s += ',';
  kf_Key(s, "height");
  kf_Num(s, height);
  s += ',';
  kf_Key(s, "camera");
  s += '{';
  kf_Key(s, "homography");
  s += '[';
  for (int r = 0; r < 3; ++r) {
    if (r) s += ',';
    s += '[';
    for (int c = 0; c < 3; ++c) {
      if (c) s += ',';
      kf_Num(s, cam.homography().element(r, c));
    }
    s += ']';
  }
  s += "],";
  kf_Key(s, "k1");
  kf_Num(s, cam.k1());
  s += ',';
  kf_Key(s, "k2");
  kf_Num(s, cam.k2());
  s += ',';
  kf_Key(s, "distortionCentre");
  kf_Vec(s, cam.distortionCentre());
  s += ',';
  kf_Key(s, "distortionRadius");
  kf_Num(s, cam.distortionRadius());
  s += "},";
}

template <class Point>
void kf_Point(std::string& s, const Point& p) {
  s += '{';
  kf_Key(s, "index");
  s += '[';
  kf_Num(s, p.i);
  s += ',';
  kf_Num(s, p.j);
  s += "],";
  kf_Key(s, "plate");
  kf_Vec(s, p.plate);
  s += ',';
  kf_Key(s, "image");
  kf_Vec(s, p.image);
  s += ',';
  kf_Key(s, "inside");
  s += p.inside ? "true" : "false";
  if constexpr (requires { p.label; }) {
    if (p.label) {
      s += ',';
      kf_Key(s, "label");
      kf_Vec(s, kcVector<2>(double(p.label->first), double(p.label->second)));
    }
  }
  s += '}';
}

}  // namespace

std::string kfRenderTruthJson(const kcDotGridTruth& t) {
  std::string s;
  kf_Head(s, "dotgrid", t.width, t.height, t.camera);
  kf_Key(s, "grid");
  s += '{';
  kf_Key(s, "rows");
  kf_Num(s, t.rows);
  s += ',';
  kf_Key(s, "cols");
  kf_Num(s, t.cols);
  s += ',';
  kf_Key(s, "pitch");
  kf_Vec(s, kcVector<2>(t.pitchX, t.pitchY));
  s += ',';
  kf_Key(s, "diameter");
  kf_Num(s, t.diameter);
  s += "},";
  kf_Key(s, "marker");
  s += '{';
  kf_Key(s, "present");
  s += t.hasMarker ? "true" : "false";
  if (t.hasMarker) {
    s += ',';
    kf_Key(s, "cell");
    kf_Vec(s, kcVector<2>(t.markerCellX, t.markerCellY));
    s += ',';
    kf_Key(s, "plate");
    kf_Vec(s, t.markerPlate);
    s += ',';
    kf_Key(s, "image");
    kf_Vec(s, t.markerImage);
    s += ',';
    kf_Key(s, "inside");
    s += t.markerInside ? "true" : "false";
    s += ',';
    kf_Key(s, "bars");
    s += '[';
    for (std::size_t k = 0; k < t.markerBars.size(); ++k) {
      const kcRenderBar& b = t.markerBars[k];
      if (k) s += ',';
      s += '{';
      kf_Key(s, "centre");
      kf_Vec(s, b.centre);
      s += ',';
      kf_Key(s, "length");
      kf_Num(s, b.length);
      s += ',';
      kf_Key(s, "width");
      kf_Num(s, b.width);
      s += ',';
      kf_Key(s, "angleDeg");
      kf_Num(s, b.angleDeg);
      s += '}';
    }
    s += ']';
  }
  s += "},";
  kf_Key(s, "dots");
  s += '[';
  for (std::size_t k = 0; k < t.dots.size(); ++k) {
    if (k) s += ',';
    s += '\n';
    kf_Point(s, t.dots[k]);
  }
  s += "]}\n";
  return s;
}

std::string kfRenderTruthJson(const kcCheckerTruth& t) {
  std::string s;
  kf_Head(s, "checkerboard", t.width, t.height, t.camera);
  kf_Key(s, "board");
  s += '{';
  kf_Key(s, "rows");
  kf_Num(s, t.rows);
  s += ',';
  kf_Key(s, "cols");
  kf_Num(s, t.cols);
  s += ',';
  kf_Key(s, "tile");
  kf_Vec(s, kcVector<2>(t.tileX, t.tileY));
  s += "},";
  kf_Key(s, "vertices");
  s += '[';
  for (std::size_t k = 0; k < t.vertices.size(); ++k) {
    if (k) s += ',';
    s += '\n';
    kf_Point(s, t.vertices[k]);
  }
  s += "]}\n";
  return s;
}
