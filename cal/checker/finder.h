// The checkerboard corner finder: the driver that runs the stages in order, and the
// driver steps that the fiducial search plugs into.
//
// kfCheckerboardCornerFind
//   in:  an 8-bit image, the extraction parameters, and the fiducial the caller found
//        (label mode eUseFiducial; otherwise degenerate rectangles and null vectors);
//   out: one (image point in pixels, plate point) pair per vertex that was located and
//        labelled, sorted by plate row, then column;
//   steps, polling for an abort after each and between the stage calls inside them:
//     - kc_FinderRun: a copy of the image whose client transform is the identity (every
//       stage works in pixels) and whose window starts at image point (0, 0), and copies of
//       the caller's fiducial values moved into that frame. Every stage then computes the
//       same numbers wherever the caller's image lies (its offset may be near the largest
//       coordinate, where a double keeps only a few bits below the pixel): the positions
//       move back by the offset at the end, so a shifted image gives shifted vertices to
//       within a rounding of the result;
//     - the working image: the copy, smoothed under uniform lighting (kcFinderSmoothing*)
//       so that the global threshold does not see pixel noise;
//     - kf_SegmentCheckers (segment.h) on the working image;
//     - kf_MeshAndRefine: kf_BuildCornerMesh (mesh.h), kf_RefineCorners and
//       kf_ComputeCornerPositions (refine.h) on the copy;
//     - kf_SearchFiducialInBoard, only when kf_FinderSearchesFiducial: uneven lighting,
//       label mode eUseFiducial and no fiducial from the caller;
//     - the start corner (label.h): nearest the caller's origin (eUseOrigin), the image
//       centre (eNone) or the point (0, 0) (DataMatrix modes), or beside the fiducial
//       (eUseFiducial); none ends the run with FailedCorrespondence;
//     - the labels: the grid axes' labelling transform, kf_PropagateLabels from the start
//       corner, and in fiducial mode from the second fiducial corner when the first walk
//       did not reach it;
//     - kf_FilterByPrecision with precisionThreshold();
//     - kf_MakeCorrespondences and kf_SortByPlateRowThenColumn;
//   throws FailedCorrespondence ("Failed to establish correspondence.") when no start
//   corner exists (or the mesh finds a checker whose links and corners disagree),
//   FiducialNotFound from the fiducial search, and lets the abort poll's exception
//   through. Violated invariants of the stages are kcAssertionFailure.
//
// Diagnostics hooks: the driver marks the points where a picture of the intermediate state
// would be taken ("Lines & Corners", "Labels", "Good corners", "after transform"); the
// hooks record nothing.
#pragma once

#include <vector>

#include "cal/checker/checker_types.h"
#include "kcalib/calibftr.h"
#include "toolkit/blob/blob.h"
#include "toolkit/diag/graphics.h"

// ---- tunables ----

// Smoothing of the working image under uniform lighting (kcGaussSampleParams): full
// resolution, a Gaussian of sigma 1 pel over 5 x 5 taps (2.5 sigma each way), the window
// kept so that blobs line up with the copy that the later stages read. It takes sensor
// noise out of the global threshold's decision without rounding the tiles' vertices
// apart; raise sigma (and the half width with it) on noisy images, lower it for tiles
// under about 10 pels.
inline constexpr int kcFinderSmoothingSubsample = 1;
inline constexpr int kcFinderSmoothingHalfWidth = 2;
inline constexpr double kcFinderSmoothingSigma = 1.0;
// Pairs whose plate y values are equal within this are in one plate row (labels are
// integers times the pitch, so only rounding can separate them).
inline constexpr double kcFinderPlateRowTolerance = 1e-15;

// ---- the run's records ----

// The fiducial target: the two bars as oriented rectangles (bar A crossed, bar B pointing
// at it), the unit directions from their junction towards them, and the junction point.
// Degenerate rectangles and null vectors while not found.
struct kc_FiducialTarget {
  kcAffineRectangle rect1, rect2;
  kcVector<2> axisA, axisB, point;
  bool found() const { return !rect1.degen(); }
};

// The working data of one run of the driver. Corners point into the corner vector and
// checkers into the checker vector: both are rebuilt from scratch, never grown, once
// pointers into them are taken.
struct kc_FinderRun {
  kc_FinderRun(const kcPelBuffer_const<unsigned char>& image, const kcCalib2VertexFeatureParams& params,
               const kc_FiducialTarget& fiducial, kcDiagObject* diag);

  const kcPelBuffer_const<unsigned char>& image;  // the caller's, with its client transform
  const kcCalib2VertexFeatureParams& params;
  kcDiagObject* diag;
  // The caller's image coordinates of the copy's image point (0, 0): the window's offset.
  kcVector<2> shift;
  kcPelBuffer<unsigned char> copy;  // client transform the identity, window at (0, 0)
  kcPelBuffer<unsigned char> work;  // what the segmentation reads: the copy, or its smoothing
  kc_FiducialTarget fiducial;
  // Kept from the segmentation under uneven lighting for a rebuild around a found fiducial
  // (the blob pointers point into the results).
  kcPelBuffer<unsigned char> tiles;
  kcBlobResults blobResults;
  std::vector<kcBlob*> blobs;
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  kcGraphicList graphics;  // passed to the position step for a picture; stays empty
};

// ---- the driver ----

// (image point, plate point) pairs of every labelled, computed vertex, sorted by plate row
// then column. The caller's fiducial values are copied, never changed; diag may be null.
void kfCheckerboardCornerFind(const kcPelBuffer_const<unsigned char>& image,
                              const kcCalib2VertexFeatureParams& params, const kcAffineRectangle& fidRect1,
                              const kcAffineRectangle& fidRect2, const kcVector<2>& axisA,
                              const kcVector<2>& axisB, const kcVector<2>& fidPoint,
                              std::vector<kcPair<kcVector<2>>>& out, kcDiagObject* diag);

// ---- driver steps that the fiducial search uses ----

// The corner mesh of the run's checkers (secondPass: the mesh after the checkers were
// rebuilt around a found fiducial), the tile sides and the corner positions.
void kf_MeshAndRefine(kc_FinderRun& run, bool secondPass);
// Whether the finder must look for the fiducial itself: uneven lighting, label mode
// eUseFiducial and nothing found by the caller.
bool kf_FinderSearchesFiducial(const kc_FinderRun& run);
// The finder's own fiducial search, inside the board its first mesh found: on success it
// fills run.fiducial and rebuilds the checkers, the mesh and the corners around it;
// otherwise it throws FiducialNotFound.
void kf_SearchFiducialInBoard(kc_FinderRun& run);
// Its search alone (kf_FindFiducial, mask.h): on the working image under the mask of the
// board's interior corners, then on that image with its background flattened; fills
// run.fiducial and tells whether it found one.
bool kf_FindFiducialInBoard(kc_FinderRun& run);

// ---- the last steps ----

// With a finite threshold, corners with fewer than 4 lines or a precision above it are no
// longer computed (a precision equal to it stays); an infinite threshold keeps every corner.
void kf_FilterByPrecision(std::vector<kc_Corner>& corners, double threshold);
// One pair per computed, labelled corner: (position, label * pitch).
void kf_MakeCorrespondences(const std::vector<kc_Corner>& corners, const kcVector<2>& pitch,
                            std::vector<kcPair<kcVector<2>>>& out);
// Plate y first (equal within kcFinderPlateRowTolerance), then plate x.
void kf_SortByPlateRowThenColumn(std::vector<kcPair<kcVector<2>>>& out);
