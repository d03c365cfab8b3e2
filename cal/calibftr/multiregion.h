// Multi-region labelling: several separate boards in view, each with its own DataMatrix
// symbol, each labelled from its own symbol.
//
// kf_LabelRegionsFromDataMatrix (algorithm eExhaustiveMultiRegion):
//   - search: read symbols (datamatrix.h); around the first symbol whose surroundings give
//     a main region (the largest) of at least kcDataMatrixMinGridPairs vertices, the
//     exhaustive finder in its per-region mode finds every region once; later symbols are
//     only tested against the main region (near its grid, inside its hull); the search
//     ends with a symbol inside the main region, or with the reader's error (passed on
//     unless a symbol near the main region was accepted);
//   - regions sorted by decreasing size; each region of at least kcDataMatrixMinGridPairs
//     vertices is labelled by kf_LabelFromDataMatrix on the image windowed to the region's
//     pel bounds; a region that fails (no usable symbol in its window, none near its
//     vertices, grid fit failure) is dropped silently;
//   - fallback when no region was labelled: the single-region labelling with algorithm
//     eExhaustive on the whole image, whose errors are passed on.
//   out: one relabelled list per labelled region (larger first) and one symbol record per
//        list, entry k of one belonging to entry k of the other.
#pragma once

#include <functional>
#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/std/rect.h"
#include "toolkit/std/xform2.h"

// How the regions are found: the image, the parameters (label mode eUseOrigin, origin at a
// symbol's centre, pitch (1, 1), algorithm eExhaustiveMultiRegion) and the regions out.
// Replaceable so that tests can choose the regions.
using kc_RegionFinder =
    std::function<void(const kcPelBuffer_const<unsigned char>&, const kcCalib2VertexFeatureParams&,
                       std::vector<std::vector<kcCrspPairWeighted>>&)>;

// findRegions: empty, the checker-finder adapter in its per-region mode.
void kf_LabelRegionsFromDataMatrix(const kcPelBuffer_const<unsigned char>& image,
                                   kcCalib2VertexFeatureParams params,
                                   std::vector<std::vector<kcCrspPairWeighted>>& regions,
                                   std::vector<kcCalib2VertexFeatureSymbolInfo>& symbols, kcDiagObject* diag,
                                   unsigned long flags, const kc_RegionFinder& findRegions = {});

// The pels that hold a region: the bounding box of its image points (client coordinates)
// mapped to image coordinates (all four corners, so that transforms that turn or flip the
// axes still give the box of the mapped points), from the floor of its minimum to the
// ceiling of its maximum. An empty region gives a default (null) kcPelRect; coordinates are
// clamped to the int range.
kcPelRect kf_RegionPelBounds(const std::vector<kcCrspPairWeighted>& region,
                             const kc2XformLinear& imageFromClient);
