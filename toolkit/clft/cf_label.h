// Checker finder: labels of a board's vertices, their weights, and the filters that the
// parameters ask for (angle range, precision).
//
// Labels follow the module's own finder: the start vertex (nearest the origin) is (0, 0);
// at it, axis A is the grid direction with the larger |x| (the second grid direction
// when equal), turned to point to +x, axis B the other, turned to point to +y:
//
//        +-----> x (image)            A = the grid step of i or j nearest the image x axis
//        |   (0,0) --A--> (1,0)       B = the other, downwards
//        |     |
//        v     B
//        y   (0,1)
//
// A vertex k grid steps along A and m along B from the start gets (k, m): the labels are
// the grid's own topology, so they stay right however strongly distortion bends the rows.
#pragma once

#include <vector>

#include "toolkit/clft/cf_refine.h"
#include "toolkit/clft/clayer.h"

// One labelled board: its pairs (image coordinates, plate in tile units), sorted by plate
// row then column.
struct kc_CfRegion {
  std::vector<kclft_crspPair> pairs;
  double originDistance = 0.0;  // distance of its start vertex from the origin (px)
};

// The grid axes at a node: unit A and B and whether A runs along i. False when the node
// has no neighbour on one of the axes.
bool kf_CfLabelAxes(const kc_CfBoard& board, int node, kcVector<2>& axisA, kcVector<2>& axisB, bool& aAlongI);

// Labels the board from its vertex nearest `origin` (window coordinates), drops the
// vertices the X-junction fit refused and those whose precision exceeds precisionThreshold, weights them
// (inverse variance over the region's median) and shifts positions by `offset` into image coordinates. False
// (and an empty region) when no grid direction lies in angleRange or no vertex is left.
bool kf_CfLabelBoard(const kc_CfBoard& board, const std::vector<kc_CfVertexFit>& fits,
                     const kcVector<2>& origin, const kmath_angleRange& angleRange, double precisionThreshold,
                     const kcVector<2>& offset, int regionIndex, kc_CfRegion& region);
