// The checkerboard corner finder: the driver reads as the list of its stages.
#include <algorithm>
#include <cmath>

#include "cal/checker/finder_stages.h"
#include "toolkit/blob/blob.h"
#include "toolkit/diag/graphics.h"
#include "toolkit/ip/gauss.h"
#include "toolkit/std/realeq.h"
#include "toolkit/std/timeout.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// The finder's diagnostics hooks record nothing; they mark the points where a picture of
// the intermediate state would be taken.
template <class Payload>
void kf_DiagHook(kcDiagObject*, const kcPelBuffer_const<unsigned char>&, const Payload&, const char*) {}

void poll() { kcAttention::check(); }

}  // namespace

void kf_MakeCorrespondences(const std::vector<kc_Corner>& corners, const kcVector<2>& pitch,
                            std::vector<kcPair<kcVector<2>>>& out) {
  out.clear();
  out.reserve(corners.size());
  for (const kc_Corner& c : corners)
    if (c.computed && c.isLabelled())
      out.push_back({c.position, {static_cast<double>(c.label.first) * pitch.x(),
                                  static_cast<double>(c.label.second) * pitch.y()}});
}

void kf_SortByPlateRowThenColumn(std::vector<kcPair<kcVector<2>>>& out) {
  std::sort(out.begin(), out.end(), [](const kcPair<kcVector<2>>& a, const kcPair<kcVector<2>>& b) {
    if (!kfRealEq(a.second.y(), b.second.y(), 1e-15)) return a.second.y() < b.second.y();
    return a.second.x() < b.second.x();
  });
}

void kfCheckerboardCornerFind(const kcPelBuffer_const<unsigned char>& image, const kcCalib2VertexFeatureParams& params,
                              const kcAffineRectangle& fidRect1In, const kcAffineRectangle& fidRect2In,
                              const kcVector<2>& axisAIn, const kcVector<2>& axisBIn, const kcVector<2>& fidPointIn,
                              std::vector<kcPair<kcVector<2>>>& out, kcDiagObject* diag) {
  // 1. Work in pixels on a copy; the caller's fiducial values stay untouched.
  kcPelBuffer<unsigned char> copy = kfPelCopy(image);
  copy.clientFromImageXform(kcXform<2>());
  kcAffineRectangle fidRect1 = fidRect1In, fidRect2 = fidRect2In;
  kcVector<2> axisA = axisAIn, axisB = axisBIn, fidPoint = fidPointIn;
  poll();

  // 2. Smooth under uniform lighting.
  kcPelBuffer<unsigned char> work = copy;
  if (params.uniformLighting()) work = kfGaussSample(copy, kcGaussSampleParams(1, 2, 1.0, true));
  poll();

  // 3. Tiles of one colour.
  std::vector<kc_Checker> checkers;
  std::vector<kc_Corner> corners;
  kcPelBuffer<unsigned char> tiles;
  kcBlobResults blobResults;
  std::vector<kcBlob*> blobs;
  kf_SegmentCheckers(work, fidRect1, fidRect2, params, params.uniformLighting(), checkers, tiles, blobResults, blobs,
                     diag);
  poll();

  // 4. Corner mesh.
  kf_BuildCornerMesh(copy, false, checkers, corners, diag);
  poll();

  // 5. Sub-pixel corners from the fitted tile sides.
  kcGraphicList graphics;
  kf_RefineCorners(copy, params, checkers, corners, diag);
  poll();
  kf_ComputeCornerPositions(params, corners, graphics);
  kf_DiagHook(diag, copy, graphics, "Lines & Corners");
  poll();

  // 6. The finder's own fiducial search (uneven lighting, fiducial mode, nothing found by
  // the caller) needs the fiducial finder; without it the fiducial counts as not found.
  if (!params.uniformLighting() && params.labelMode() == Defs::eUseFiducial && fidRect1.degen()) {
    kstd_assert_(fidRect2.degen());
    throw Defs::FiducialNotFound();
  }

  // 7. Start point.
  kcVector<2> start;
  if (params.labelMode() == Defs::eUseOrigin) {
    start = image.imageFromClientXform().mapPoint(params.origin());
  } else if (params.labelMode() == Defs::eNone) {
    const kcPelRect w = copy.window();
    start = (kcVector<2>(w.x(), w.y()) + kcVector<2>(w.right(), w.bottom())) * 0.5;
  }

  // 8 and 9. Start corner.
  kc_Corner* startCorner = nullptr;
  if (params.labelMode() != Defs::eUseFiducial) {
    startCorner = kf_FindStartCornerNearPoint(start, corners, axisA, axisB, diag);
  } else {
    const long index = kf_FindStartCornerAtFiducial(fidRect1, fidRect2, fidPoint, axisA, axisB, corners, checkers,
                                                   params, diag);
    if (index >= 0) startCorner = &corners[static_cast<std::size_t>(index)];
  }
  if (startCorner == nullptr) throw Defs::FailedCorrespondence("Failed to establish correspondence.");
  poll();

  // 10. Labels from the start corner outward.
  const kcXform<2> labelling = kcXform<2>(kcMatrix<2>::fromColumns(axisA, axisB), {}).inverse();
  for (kc_Checker& c : checkers) c.polygon = kcPolyline({}, false);  // no longer needed
  startCorner->label = params.labelMode() == Defs::eUseFiducial ? kcPair<long>(-2, -2) : kcPair<long>(0, 0);
  std::vector<kc_Corner*> queue{startCorner};
  kf_PropagateLabels(queue, labelling);
  if (params.labelMode() == Defs::eUseFiducial) {
    const bool anchored = std::any_of(corners.begin(), corners.end(), [](const kc_Corner& c) {
      return c.isLabelled() && c.label == kcPair<long>(-2, -5);
    });
    if (!anchored) {
      kc_Corner* second = nullptr;
      kf_FindSecondFiducialCorner(corners, fidPoint, axisA, axisB, startCorner->position, params, second);
      if (second != nullptr) {
        second->label = kcPair<long>(-2, -5);
        queue.assign(1, second);
        kf_PropagateLabels(queue, labelling);
      }
    }
  }
  kf_DiagHook(diag, copy, corners, "Labels");
  poll();

  // 11. Precision filter: with a finite threshold only corners with all four lines and a
  // small enough spread of their lines are reported.
  const double t = params.precisionThreshold();
  if (t < HUGE_VAL) {
    for (kc_Corner& c : corners)
      if (c.computed && (c.lines.size() < 4 || c.precision > t)) c.computed = false;
  }
  kf_DiagHook(diag, copy, corners, "Good corners");
  poll();

  // 12 and 13. Pairs, sorted by plate row, then column.
  kf_MakeCorrespondences(corners, params.physicalGridPitch(), out);
  kf_DiagHook(diag, copy, out, "after transform");
  kf_SortByPlateRowThenColumn(out);
}
