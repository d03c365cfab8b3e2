// Watershed of an edge image: splits the pels between edges into regions, one per area
// enclosed by edges, even where the edge curves have small gaps.
//
// The input is an 8-bit edge image (edge pels dark, 0, on a light background, 255).
// Isolated specks of edge pels are dropped as noise (a speck inside an area would
// otherwise act as a gate that splits it). Every other pel gets its Euclidean distance
// to the nearest edge pel (pel centre to pel centre), measured in steps of 1/4 pel; the
// distance map is flooded downwards from its maxima, so each enclosed area
// (a checkerboard tile, whatever the lighting) becomes one basin whose floods meet the
// neighbouring basins only on the edges or, through a gap, at the gap's low pass.
// Basins are then merged, highest passes first: a basin whose peak rises no more than
// levelMergeThresh above the pass to its neighbour, one under minPels pels, or one whose
// peak is under distMergeThresh joins the neighbour across its highest pass. Each merged
// region keeps the basin of its highest peak; the pels of the basins that merged away
// are shared out again among the regions around them by a second flood, so a small bump
// (the hole where lines cross) does not hand a corner of three areas to the fourth.
//
// Labels of the result (one 32-bit label per pel of the edge image's window):
//   0  dividing line: a pel where two regions meet; regions of different labels never
//      touch, not even diagonally, so they separate under 4- and 8-connectivity alike.
//      Of two touching pels the one nearer the edges goes (the lower squared distance,
//      clipped at maxDistance^2 rounded up; on a tie the one with the larger label);
//   1  the edge pels themselves (not the dropped specks), and any region that stayed
//      under minPels (or under distMergeThresh deep) without a neighbour to merge into;
//   2, 3, ...  the regions, numbered in raster order of their first pel.
// Time and memory are linear in the pels and the work stays local: the distances come
// from row sweeps (up to a maxDistance of 15, 16 pels per instruction in bytes); the
// areas between edges and the flat tops are found as row runs joined by union-find; an
// area holding a single maximum is one basin as a whole, and only in areas of several
// maxima is the flood worked out pel by pel (each pel joins its highest neighbour,
// plateaus are flooded breadth-first from their rims), the passes bucket-sorted, the
// basins merged by union-find and the pels of basins that merged away flooded again.
#pragma once

#include <cstdint>

#include "toolkit/std/pelbuffer.h"

class kcWatershedDefs {
 public:
  enum Label : std::uint32_t {
    eDividingLine = 0,  // pels between regions
    eEdgeRegion = 1,    // edge pels and regions too small to stand alone
    eFirstRegion = 2,   // the first region label
  };
};

class kcWatershedRunParams {
 public:
  // edgeThreshold: pels at or below this grey level are edge pels (0..254).
  // minEdgePels: 8-connected groups of edge pels with fewer pels than this are noise, not
  //   edges; they are flooded like the background (0..1e6; 0 or 1 keeps every edge pel).
  // maxDistance: distances are clipped here (pels, 1..10000), so the heart of a large
  //   area is one flat top and flooding sees one maximum per area, however long or
  //   irregular it is. Passes through gaps wider than twice this are flat too, so such
  //   areas merge.
  // borderIsEdge: pels beyond the window count as edge pels (false: only real edge pels
  //   bound the regions, and areas cut by the window border are measured inwards only).
  // eightConnected: floods spread to all 8 neighbours (false: to 4, so that an 8-connected
  //   edge curve, with diagonal steps, still closes an area).
  // kcBadArgument for values out of range. Merging is off until set: minPels 0,
  // levelMergeThresh 0, distMergeThresh 0.
  explicit kcWatershedRunParams(int edgeThreshold = 128, double minEdgePels = 5.0, double maxDistance = 9.0,
                                bool borderIsEdge = false, bool eightConnected = false);

  int edgeThreshold() const { return edgeThreshold_; }
  double minEdgePels() const { return minEdgePels_; }
  double maxDistance() const { return maxDistance_; }
  bool borderIsEdge() const { return borderIsEdge_; }
  bool eightConnected() const { return eightConnected_; }

  // Regions of fewer pels merge into the neighbour across their highest pass (or into
  // label 1 when they have none). Not negative.
  int minPels() const { return minPels_; }
  void minPels(int n);
  // A region whose peak distance exceeds its highest pass by at most this (pels) merges
  // with the region across that pass. Not negative.
  double levelMergeThresh() const { return levelMergeThresh_; }
  void levelMergeThresh(double d);
  // A region whose peak distance is below this (pels) merges like a small one; 0 = off.
  double distMergeThresh() const { return distMergeThresh_; }
  void distMergeThresh(double d);

  bool operator==(const kcWatershedRunParams&) const = default;

 private:
  int edgeThreshold_;
  double minEdgePels_;
  double maxDistance_;
  bool borderIsEdge_;
  bool eightConnected_;
  int minPels_ = 0;
  double levelMergeThresh_ = 0.0;
  double distMergeThresh_ = 0.0;
};

// The label image (see above) over the edge image's window, with the edge image's offset
// and client transform. Its root image is one pel larger than the window on every side
// (the work is done in place; those pels hold 0). kcPel::UnboundWindow for an unbound
// image; polls kcAttention.
kcPelBuffer<std::uint32_t> kfWatershedTransform(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                const kcWatershedRunParams& params);

// The distance map the flooding starts from: the squared Euclidean distance from every
// pel of the window to the nearest edge pel (edge threshold, speck removal and border
// as in the parameters), pel centre to pel centre. Pels that have no edge pel at all get
// 0xFFFFFFFF. Same window, offset and client transform as the edge image; two linear
// passes, exact (not clipped at maxDistance).
kcPelBuffer<std::uint32_t> kf_EdgeDistanceSquared(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                  const kcWatershedRunParams& params);

// kfWatershedTransform computed with the portable lanes (toolkit/std/lanes.h) that targets
// without SSE2 use (the same result; for tests).
kcPelBuffer<std::uint32_t> kf_WatershedTransformPortable(const kcPelBuffer_const<std::uint8_t>& edgeImage,
                                                         const kcWatershedRunParams& params);
