// The rendered checkerboards the checker benchmarks share: one set of poses per image size,
// with the renderer's exact truth.
#pragma once

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "render/render.h"

struct kc_BenchBoard {
  std::string name;
  int width, height, cols, rows;  // image size; tiles
  double tilePx, rotation, tilt, blur, noise, vignetting;
  bool partial = false;  // larger than the view: cut by the image border on every side
};

// Boards at 640 x 480, 1280 x 1024 and 2592 x 1944: clean, blurred and noisy, rotated and
// tilted, vignetted, (withSmallTiles) 36 x 27 tiles of a third of the size, and partial.
inline std::vector<kc_BenchBoard> kfBenchBoards(bool withSmallTiles) {
  std::vector<kc_BenchBoard> boards;
  for (auto [w, h, tile] : {std::tuple{640, 480, 30.0}, {1280, 1024, 60.0}, {2592, 1944, 110.0}}) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    boards.push_back({size + " clean", w, h, 12, 9, tile, 4, 0, 0.6, 1, 0});
    boards.push_back({size + " blur1.2 noise5", w, h, 12, 9, tile, -7, 0, 1.2, 5, 0});
    boards.push_back({size + " rot30 tilt30", w, h, 12, 9, tile * 0.9, 30, 30, 0.8, 2, 0});
    boards.push_back({size + " vignetting", w, h, 12, 9, tile, 10, 0, 0.8, 2, 0.4});
    if (withSmallTiles) boards.push_back({size + " small tiles", w, h, 36, 27, tile / 3.0, 3, 0, 0.8, 2, 0});
    boards.push_back({size + " partial", w, h, 16, 13, tile * 1.8, 6, 0, 0.8, 2, 0, true});
  }
  return boards;
}

// Renders b with a light margin of one tile (none on a partial board). truth receives the
// vertices a finder can be asked for: every inner one, or on a partial board those whose
// four tiles are in view.
inline kcPelBuffer<unsigned char> kfRenderBenchBoard(const kc_BenchBoard& b,
                                                     std::vector<kcVector<2>>& truth) {
  kcCheckerOptions o;
  o.width = b.width;
  o.height = b.height;
  o.cols = b.cols;
  o.rows = b.rows;
  o.tileX = o.tileY = 10;
  o.pose.scale = b.tilePx / 10;
  o.pose.rotationDeg = b.rotation;
  if (b.tilt != 0) {
    o.pose.tiltXDeg = b.tilt;
    o.pose.focal = 1.5 * b.width;
  }
  o.margin = b.partial ? std::numeric_limits<double>::infinity() : 10;
  o.degrade.blurSigma = b.blur;
  o.degrade.noiseSigma = b.noise;
  o.degrade.vignetting = b.vignetting;
  kcCheckerTruth t;
  kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
  truth.clear();
  for (const auto& v : t.vertices)
    if (!b.partial || v.inside) truth.push_back(v.image);
  return img;
}
