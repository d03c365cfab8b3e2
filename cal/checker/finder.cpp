// The checkerboard corner finder: the driver reads as the list of its stages.
#include "cal/checker/finder.h"

#include <algorithm>
#include <cmath>

#include "cal/checker/label.h"
#include "cal/checker/mask.h"
#include "cal/checker/mesh.h"
#include "cal/checker/refine.h"
#include "cal/checker/segment.h"
#include "cal/fiducial/fiducial.h"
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

// Under uniform lighting the segmentation reads a smoothed copy; otherwise the copy itself.
kcPelBuffer<unsigned char> workingImage(const kcPelBuffer<unsigned char>& copy, bool uniformLighting) {
  if (!uniformLighting) return copy;
  return kfGaussSample(copy, kcGaussSampleParams(kcFinderSmoothingSubsample, kcFinderSmoothingHalfWidth,
                                                 kcFinderSmoothingSigma, true));
}

// Where the labels start, by label mode (in the run's frame): the caller's origin (given in
// client coordinates), the middle of the image window, or the caller's image point (0, 0).
kcVector<2> startPoint(const kc_FinderRun& run) {
  switch (run.params.labelMode()) {
    case Defs::eUseOrigin:
      return run.image.imageFromClientXform().mapPoint(run.params.origin()) - run.shift;
    case Defs::eNone: {
      const kcPelRect w = run.copy.window();
      return (kcVector<2>(w.x(), w.y()) + kcVector<2>(w.right(), w.bottom())) * 0.5;
    }
    default:
      return kcVector<2>() - run.shift;
  }
}

// The caller's fiducial in the run's frame (directions do not move).
kc_FiducialTarget shifted(const kc_FiducialTarget& f, const kcVector<2>& by) {
  const kcXform<2> move(kcMatrix<2>(), by);
  kc_FiducialTarget out = f;
  out.rect1 = f.rect1.mapped(move);
  out.rect2 = f.rect2.mapped(move);
  if (f.found()) out.point = f.point + by;
  return out;
}

// The start corner, and the grid axes in axisA and axisB: beside the fiducial (whose
// directions are the axes) in fiducial mode, else nearest the start point (with the axes
// estimated at the board).
kc_Corner& findStartCorner(kc_FinderRun& run, kcVector<2>& axisA, kcVector<2>& axisB) {
  const kc_FiducialTarget& f = run.fiducial;
  axisA = f.axisA;
  axisB = f.axisB;
  kc_Corner* start = nullptr;
  if (run.params.labelMode() != Defs::eUseFiducial) {
    start = kf_FindStartCornerNearPoint(startPoint(run), run.corners, axisA, axisB, run.diag);
  } else {
    const long index = kf_FindStartCornerAtFiducial(f.rect1, f.rect2, f.point, axisA, axisB, run.corners,
                                                    run.checkers, run.params, run.diag);
    if (index >= 0) start = &run.corners[static_cast<std::size_t>(index)];
  }
  if (start == nullptr) throw Defs::FailedCorrespondence("Failed to establish correspondence.");
  return *start;
}

// Fiducial mode: when the walk from the start corner did not reach the anchor across bar A,
// a second walk starts there (labels already given stay).
void labelFromSecondFiducialCorner(kc_FinderRun& run, const kc_Corner& start, const kcVector<2>& axisA,
                                   const kcVector<2>& axisB, const kcXform<2>& labelling) {
  const bool anchored = std::any_of(run.corners.begin(), run.corners.end(), [](const kc_Corner& c) {
    return c.isLabelled() && c.label == kcLabelSecondFiducial;
  });
  if (anchored) return;
  kc_Corner* second = nullptr;
  kf_FindSecondFiducialCorner(run.corners, run.fiducial.point, axisA, axisB, start.position, run.params,
                              second);
  if (second == nullptr) return;
  second->label = kcLabelSecondFiducial;
  std::vector<kc_Corner*> queue{second};
  kf_PropagateLabels(queue, labelling);
}

// Labels from the start corner outward, one grid step per corner neighbour.
void labelCorners(kc_FinderRun& run, kc_Corner& start, const kcVector<2>& axisA, const kcVector<2>& axisB) {
  // Image displacements to grid-axis coordinates.
  const kcXform<2> labelling = kcXform<2>(kcMatrix<2>::fromColumns(axisA, axisB), {}).inverse();
  for (kc_Checker& c : run.checkers) c.polygon = kcPolyline({}, false);  // no longer needed
  const bool fiducialMode = run.params.labelMode() == Defs::eUseFiducial;
  start.label = fiducialMode ? kcLabelFiducialStart : kcLabelStart;
  std::vector<kc_Corner*> queue{&start};
  kf_PropagateLabels(queue, labelling);
  if (fiducialMode) labelFromSecondFiducialCorner(run, start, axisA, axisB, labelling);
}

}  // namespace

kc_FinderRun::kc_FinderRun(const kcPelBuffer_const<unsigned char>& image_,
                           const kcCalib2VertexFeatureParams& params_, const kc_FiducialTarget& fiducial_,
                           kcDiagObject* diag_)
    : image(image_),
      params(params_),
      diag(diag_),
      shift(image_.offset()),
      copy(kfPelCopy(image_)),
      fiducial(shifted(fiducial_, -shift)) {
  copy.offset(0, 0);
  copy.clientFromImageXform(kcXform<2>());
  work = copy;
}

void kf_MeshAndRefine(kc_FinderRun& run, bool secondPass) {
  kf_BuildCornerMesh(run.copy, secondPass, run.checkers, run.corners, run.diag);
  poll();
  kf_RefineCorners(run.copy, run.params, run.checkers, run.corners, run.diag);
  poll();
  run.graphics.reset();
  kf_ComputeCornerPositions(run.params, run.corners, run.graphics);
  kf_DiagHook(run.diag, run.copy, run.graphics, "Lines & Corners");
  poll();
}

bool kf_FinderSearchesFiducial(const kc_FinderRun& run) {
  return !run.params.uniformLighting() && run.params.labelMode() == Defs::eUseFiducial &&
         !run.fiducial.found();
}

bool kf_FindFiducialInBoard(kc_FinderRun& run) {
  kc_FiducialTarget& f = run.fiducial;
  kcPelBuffer<unsigned char> mask;
  long count = 0;
  kf_CreateCornerMask(run.corners, mask, count, run.diag, run.work);
  poll();
  if (kf_FindFiducial(run.work, mask, run.params, f.rect1, f.rect2, f.axisA, f.axisB, f.point)) return true;
  poll();
  if (count < 1) return false;
  // Second try on the board with its shading taken out.
  const kcPair<long> kernel = kf_MedianKernelSize(mask.window(), count, run.diag);
  const kcPelBuffer<unsigned char> flat = kf_FlattenBackground(run.work, mask, kernel, run.diag);
  poll();
  return kf_FindFiducial(flat, mask, run.params, f.rect1, f.rect2, f.axisA, f.axisB, f.point);
}

void kf_SearchFiducialInBoard(kc_FinderRun& run) {
  kstd_assert_(run.fiducial.rect2.degen());
  if (!kf_FindFiducialInBoard(run)) throw Defs::FiducialNotFound();
  poll();
  // The tiles again, now without the bars, and the mesh and corners built from them.
  run.checkers.clear();
  run.corners.clear();
  kf_BuildCheckers(run.work, run.tiles, run.fiducial.rect1, run.fiducial.rect2, run.blobs, false,
                   run.checkers, run.diag);
  poll();
  kf_MeshAndRefine(run, true);
}

void kf_FilterByPrecision(std::vector<kc_Corner>& corners, double threshold) {
  if (!(threshold < HUGE_VAL)) return;
  for (kc_Corner& c : corners)
    if (c.computed && (c.lines.size() < 4 || c.precision > threshold)) c.computed = false;
}

void kf_MakeCorrespondences(const std::vector<kc_Corner>& corners, const kcVector<2>& pitch,
                            std::vector<kcPair<kcVector<2>>>& out) {
  out.clear();
  out.reserve(corners.size());
  for (const kc_Corner& c : corners)
    if (c.computed && c.isLabelled())
      out.push_back({c.position,
                     {static_cast<double>(c.label.first) * pitch.x(),
                      static_cast<double>(c.label.second) * pitch.y()}});
}

void kf_SortByPlateRowThenColumn(std::vector<kcPair<kcVector<2>>>& out) {
  std::sort(out.begin(), out.end(), [](const kcPair<kcVector<2>>& a, const kcPair<kcVector<2>>& b) {
    if (!kfRealEq(a.second.y(), b.second.y(), kcFinderPlateRowTolerance)) return a.second.y() < b.second.y();
    return a.second.x() < b.second.x();
  });
}

void kfCheckerboardCornerFind(const kcPelBuffer_const<unsigned char>& image,
                              const kcCalib2VertexFeatureParams& params, const kcAffineRectangle& fidRect1,
                              const kcAffineRectangle& fidRect2, const kcVector<2>& axisA,
                              const kcVector<2>& axisB, const kcVector<2>& fidPoint,
                              std::vector<kcPair<kcVector<2>>>& out, kcDiagObject* diag) {
  kc_FinderRun run(image, params, {fidRect1, fidRect2, axisA, axisB, fidPoint}, diag);
  poll();
  run.work = workingImage(run.copy, params.uniformLighting());
  poll();
  kf_SegmentCheckers(run.work, run.fiducial.rect1, run.fiducial.rect2, params, params.uniformLighting(),
                     run.checkers, run.tiles, run.blobResults, run.blobs, diag);
  poll();
  kf_MeshAndRefine(run, false);
  if (kf_FinderSearchesFiducial(run)) kf_SearchFiducialInBoard(run);

  kcVector<2> gridAxisA, gridAxisB;
  kc_Corner& start = findStartCorner(run, gridAxisA, gridAxisB);
  poll();
  labelCorners(run, start, gridAxisA, gridAxisB);
  kf_DiagHook(diag, run.copy, run.corners, "Labels");
  poll();
  kf_FilterByPrecision(run.corners, params.precisionThreshold());
  kf_DiagHook(diag, run.copy, run.corners, "Good corners");
  poll();
  kf_MakeCorrespondences(run.corners, params.physicalGridPitch(), out);
  kf_DiagHook(diag, run.copy, out, "after transform");
  for (kcPair<kcVector<2>>& p : out) p.first += run.shift;  // back to the caller's frame
  kf_SortByPlateRowThenColumn(out);
}
