// The checker finder's records and its driver, which reads as the list of its stages.
#include "toolkit/clft/checker_finder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "toolkit/clft/cf_grid.h"
#include "toolkit/clft/cf_label.h"
#include "toolkit/clft/cf_refine.h"
#include "toolkit/clft/cf_response.h"
#include "toolkit/std/timeout.h"

namespace {

constexpr std::uint32_t kc_ParamsTag = 0x6b636670;   // "kcfp"
constexpr std::uint32_t kc_ResultsTag = 0x6b636672;  // "kcfr"

// Defaults of the C layer's own settings.
constexpr std::int32_t kc_DefaultMinGridSize = 3;
constexpr double kc_DefaultMinContrast = 8.0;
constexpr std::int32_t kc_DefaultMaxBridge = 1;
// Missing vertices growth may step over when the board fills the view: all vertices in
// view are the board's, so a long bar or a glare spot may be crossed.
constexpr std::int32_t kc_CoverFovBridge = 3;
// Response floor for peaks, per grey level of minimum contrast: an ideal vertex scores 40
// per grey level of contrast; blur, small tiles and skew take up to half of that.
constexpr int kc_PeakFloorPerContrast = 40;
// Peaks kept per level: one per this many pixels, at least kc_MinPeaks (the strongest
// stay); a board of 7-pixel tiles has one vertex per 49 pixels.
constexpr int kc_PixelsPerPeak = 40;
constexpr std::size_t kc_MinPeaks = 4096;
// A peak lies within about a pixel of its level from the vertex it marks: one this near
// (level pixels) a vertex a board holds is that vertex.
constexpr double kc_TakenPeakReach = 2.5;

// Share of a cell-grown board's vertices the fit must accept: a real board's vertices
// nearly all pass (a symbol's neighbours may not); lower it if small boards with several
// holes go missing, raise it if texture grows boards.
constexpr double kc_CellBoardFitted = 0.85;

std::atomic<kclft_fiducialLabeller> gFiducialLabeller{nullptr};

bool kf_IsParams(const kclft_calibrationCheckerFinderParams* p) { return p->typeTag == kc_ParamsTag; }
bool kf_IsResults(const kclft_calibrationCheckerFinderResultSet* r) { return r->typeTag == kc_ResultsTag; }

bool kf_ValidParams(const kclft_calibrationCheckerFinderParams& p) {
  if (p.finderMode < kclft_modeFiducial || p.finderMode > kclft_modeMultiRegion) return false;
  if (!(p.precisionThreshold >= 0.0)) return false;
  if (!std::isfinite(p.origin.x) || !std::isfinite(p.origin.y)) return false;
  if (p.checkerAngleRange.kind < kmath_angleRangeArc || p.checkerAngleRange.kind > kmath_angleRangeFull)
    return false;
  if (p.minGridSize != 3) return false;  // seeds are 3 x 3 blocks; no other size is built
  if (!(p.minContrast >= 1.0 && p.minContrast <= 255.0)) return false;
  if (p.maxBridge < 0 || p.maxBridge > 8) return false;
  return true;
}

// ---- stages ----

void kf_Poll() { kcAttention::check(); }

// Responses of every level.
void kf_Responses(const kc_CfPyramid& pyramid, std::vector<kc_CfResponse>& responses) {
  responses.resize(std::size_t(pyramid.levels()));
  std::vector<std::uint8_t> storage;
  kc_CfPlane smooth;
  for (int l = 0; l < pyramid.levels(); ++l) {
    kf_CfSmooth(pyramid.level(l), storage, smooth);
    kf_CfCornerResponse(smooth, responses[std::size_t(l)]);
    kf_Poll();
  }
}

// Every board, level by level from the coarsest: a level's peaks, less those on vertices a
// board already holds, are verified and linked, and the level's seeds grow boards at once,
// best first (a seed on a vertex another board took is skipped). A board is so found on
// the coarsest level that holds its tiles, and the finer levels do not test its vertices
// again.
void kf_Boards(const kc_CfPyramid& pyramid, const std::vector<kc_CfResponse>& responses,
               const kc_CfGrowthSettings& settings, std::vector<kc_CfBoard>& boards) {
  const kc_CfPlane& base = pyramid.level(0);
  kc_CfTaken taken(base.width, base.height);
  const kc_CfLevels levels{&pyramid, &responses};
  std::vector<kc_CfPeak> peaks;
  std::vector<kc_CfLevelVertex> vertices;
  std::vector<kc_CfSeed> seeds;
  for (int l = pyramid.levels() - 1; l >= 0; --l) {
    const kc_CfPlane& plane = pyramid.level(l);
    const double scale = std::ldexp(1.0, l);
    const std::size_t maxPeaks = std::max(
        kc_MinPeaks, std::size_t(plane.width) * std::size_t(plane.height) / std::size_t(kc_PixelsPerPeak));
    kf_CfFindPeaks(responses[std::size_t(l)], int(kc_PeakFloorPerContrast * settings.minContrast), maxPeaks,
                   peaks);
    if (!boards.empty())
      peaks.erase(std::remove_if(peaks.begin(), peaks.end(),
                                 [&](const kc_CfPeak& p) {
                                   return taken.near(kcVector<2>(p.x, p.y) * scale,
                                                     kc_TakenPeakReach * scale);
                                 }),
                  peaks.end());
    // The coarsest level links across its whole plane: no level above takes larger tiles.
    const double maxLink =
        l + 1 == pyramid.levels() ? double(std::max(plane.width, plane.height)) : kc_CfMaxLinkSpacing;
    kf_CfLevelVertices(plane, peaks, settings.minContrast, maxLink, vertices);
    kf_CfFindSeeds(vertices, l, seeds);
    kf_Poll();
    for (const kc_CfSeed& seed : seeds) {
      const kc_CfLevelVertex& centre = vertices[std::size_t(seed.nodes[4])];
      const int beside = seed.nodes[5] >= 0 ? seed.nodes[5] : seed.nodes[3];
      const double spacing =
          (vertices[std::size_t(beside)].junction.position - centre.junction.position).length() * scale;
      bool covered = false;
      for (int k = 0; k < 9 && !covered; ++k)
        covered = seed.nodes[k] >= 0 &&
                  taken.near(vertices[std::size_t(seed.nodes[k])].junction.position * scale, 0.3 * spacing);
      if (covered) continue;
      kc_CfBoard board;
      kf_CfGrowBoard(levels, vertices, seed, settings, taken, board);
      // A board grown from one tile shows at least a 3 x 3 extent of vertices, or it is
      // none (its vertices stay taken: they are no other board's either).
      if (seed.block || kf_CfBoardSpans(board, kc_DefaultMinGridSize)) boards.push_back(std::move(board));
      kf_Poll();
    }
  }
}

// A board grown from a single tile has no whole 3 x 3 block to vouch for it, so the fit
// must: its fitted vertices must still span 3 x 3 and make up nearly all of it (texture
// that grows a few chance vertices leaves most of them to the fit to refuse).
bool kf_CellBoardHolds(const kc_CfBoard& board, const std::vector<kc_CfVertexFit>& fits) {
  kc_CfBoard fitted;
  for (std::size_t k = 0; k < board.nodes.size(); ++k)
    if (fits[k].fitted) fitted.add(board.nodes[k]);
  return double(fitted.nodes.size()) >= kc_CellBoardFitted * double(board.nodes.size()) &&
         kf_CfBoardSpans(fitted, kc_DefaultMinGridSize);
}

// Sub-pixel fits, labels and filters of every board: the regions, largest first.
void kf_Regions(const kimg_image8Const& image, const kclft_calibrationCheckerFinderParams& params,
                const std::vector<kc_CfBoard>& boards, std::vector<kc_CfRegion>& regions) {
  // The fit reads a pel buffer: a view of the window with its upper-left pixel at (0, 0).
  const kcPelBuffer_const<unsigned char> copy = kcPelBuffer_const<unsigned char>::borrow(
      image.data, std::ptrdiff_t(image.rowStride), image.width, image.height);
  const kcVector<2> offset(image.offsetX, image.offsetY);
  const kcVector<2> origin = kfFromKmathVect(params.origin) - offset;
  std::vector<kc_CfVertexFit> fits;
  for (const kc_CfBoard& board : boards) {
    kf_CfRefineBoard(copy, board, fits);
    if (board.fromCell && !kf_CellBoardHolds(board, fits)) continue;
    kc_CfRegion region;
    if (kf_CfLabelBoard(board, fits, origin, params.checkerAngleRange, params.precisionThreshold, offset, 0,
                        region))
      regions.push_back(std::move(region));
    kf_Poll();
  }
  std::stable_sort(regions.begin(), regions.end(), [](const kc_CfRegion& a, const kc_CfRegion& b) {
    return a.pairs.size() > b.pairs.size();
  });
  for (std::size_t r = 0; r < regions.size(); ++r)
    for (kclft_crspPair& p : regions[r].pairs) p.region = std::int32_t(r);
}

kstd_status kf_Append(kstd_vector_kclft_crspPair* v, const std::vector<kclft_crspPair>& pairs) {
  for (const kclft_crspPair& p : pairs)
    if (kstd_status s = kstd_vector_kclft_crspPair_pushBack(v, &p); s != kstd_ok) return s;
  return kstd_ok;
}

kstd_status kf_Output(const std::vector<kc_CfRegion>& regions, std::size_t chosen, bool allRegions,
                      kclft_calibrationCheckerFinderResultSet* results) {
  if (kstd_status s = kf_Append(&results->pairs, regions[chosen].pairs); s != kstd_ok) return s;
  if (!allRegions) return kstd_ok;
  for (const kc_CfRegion& r : regions) {
    kstd_vector_kclft_crspPair inner;
    kstd_vector_kclft_crspPair_construct(&inner);
    kstd_status s = kf_Append(&inner, r.pairs);
    if (s == kstd_ok) s = kstd_vector_vector_kclft_crspPair_pushBackMove(&results->regionPairs, &inner);
    kstd_vector_kclft_crspPair_destruct(&inner);
    if (s != kstd_ok) return s;
  }
  return kstd_ok;
}

kstd_status kf_Run(const kimg_image8Const& image, const kclft_calibrationCheckerFinderParams& params,
                   kclft_calibrationCheckerFinderResultSet* results) {
  if (image.width <= 0 || image.height <= 0) return kclft_errFailedCorrespondence;
  kf_Poll();
  kc_CfPyramid pyramid;
  pyramid.build({image.data, std::ptrdiff_t(image.rowStride), image.width, image.height});
  kf_Poll();
  std::vector<kc_CfResponse> responses;
  kf_Responses(pyramid, responses);
  kc_CfGrowthSettings settings;
  settings.minContrast = params.minContrast;
  settings.maxBridge =
      params.checkersCoverFOV != 0 ? std::max(params.maxBridge, kc_CoverFovBridge) : params.maxBridge;
  std::vector<kc_CfBoard> boards;
  kf_Boards(pyramid, responses, settings, boards);
  if (boards.empty()) return kclft_errFailedCorrespondence;
  std::vector<kc_CfRegion> regions;
  kf_Regions(image, params, boards, regions);
  if (regions.empty()) return kclft_errFailedCorrespondence;

  // The region whose start vertex lies nearest the origin.
  std::size_t chosen = 0;
  for (std::size_t r = 1; r < regions.size(); ++r)
    if (regions[r].originDistance < regions[chosen].originDistance) chosen = r;
  switch (params.finderMode) {
    case kclft_modeFiducial: {
      const kclft_fiducialLabeller labeller = gFiducialLabeller.load();
      if (labeller == nullptr) return kclft_errFiducialNotFound;
      if (kstd_status s = kf_Output(regions, chosen, true, results); s != kstd_ok) return s;
      const std::int32_t found = labeller(&image, &params, &results->regionPairs);
      if (found < 0 || std::uint64_t(found) >= results->regionPairs.size) return kclft_errFiducialNotFound;
      kstd_vector_kclft_crspPair_clear(&results->pairs);
      const kstd_vector_kclft_crspPair& r = results->regionPairs.data[found];
      for (std::uint64_t k = 0; k < r.size; ++k)
        if (kstd_status s = kstd_vector_kclft_crspPair_pushBack(&results->pairs, &r.data[k]); s != kstd_ok)
          return s;
      return kstd_ok;
    }
    case kclft_modeMultiRegion:
      return kf_Output(regions, chosen, true, results);
    default:
      return kf_Output(regions, chosen, false, results);
  }
}

}  // namespace

// ---- records ----

kstd_status kclft_calibrationCheckerFinderParams_construct(kclft_calibrationCheckerFinderParams* params) {
  if (params == nullptr) return kstd_errNullPointer;
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  params->precisionThreshold = std::numeric_limits<double>::infinity();
  params->origin = {0.0, 0.0};
  params->finderMode = kclft_modeOneRegion;
  kmath_angleRange_initFull(&params->checkerAngleRange);
  params->minGridSize = kc_DefaultMinGridSize;
  params->minContrast = kc_DefaultMinContrast;
  params->maxBridge = kc_DefaultMaxBridge;
  params->typeTag = kc_ParamsTag;
  return kstd_ok;
}

kstd_status kclft_calibrationCheckerFinderParams_destruct(kclft_calibrationCheckerFinderParams* params) {
  if (params == nullptr) return kstd_errNullPointer;
  if (!kf_IsParams(params)) return kstd_errBadRecord;
  params->typeTag = 0;
  return kstd_ok;
}

kstd_status kclft_calibrationCheckerFinderResultSet_construct(
    kclft_calibrationCheckerFinderResultSet* results) {
  if (results == nullptr) return kstd_errNullPointer;
  std::memset(static_cast<void*>(results), 0, sizeof *results);
  kstd_vector_kclft_crspPair_construct(&results->pairs);
  kstd_vector_vector_kclft_crspPair_construct(&results->regionPairs);
  results->typeTag = kc_ResultsTag;
  return kstd_ok;
}

kstd_status kclft_calibrationCheckerFinderResultSet_destruct(
    kclft_calibrationCheckerFinderResultSet* results) {
  if (results == nullptr) return kstd_errNullPointer;
  if (!kf_IsResults(results)) return kstd_errBadRecord;
  const kstd_status a = kstd_vector_kclft_crspPair_destruct(&results->pairs);
  const kstd_status b = kstd_vector_vector_kclft_crspPair_destruct(&results->regionPairs);
  results->typeTag = 0;
  return a != kstd_ok ? a : b;
}

void* ksys_typeCheck_kclft_calibrationCheckerFinderParams(kclft_calibrationCheckerFinderParams* params) {
  return params != nullptr && kf_IsParams(params) ? params : nullptr;
}

ksys_destructFunc ksys_typeCheckFunc_kclft_calibrationCheckerFinderParams(
    kstd_status (*destruct)(kclft_calibrationCheckerFinderParams*)) {
  if (destruct != &kclft_calibrationCheckerFinderParams_destruct) return nullptr;
  return &ksys_destructThunk<kclft_calibrationCheckerFinderParams,
                             &kclft_calibrationCheckerFinderParams_destruct>;
}

void* ksys_typeCheck_kclft_calibrationCheckerFinderResultSet(
    kclft_calibrationCheckerFinderResultSet* results) {
  return results != nullptr && kf_IsResults(results) ? results : nullptr;
}

ksys_destructFunc ksys_typeCheckFunc_kclft_calibrationCheckerFinderResultSet(
    kstd_status (*destruct)(kclft_calibrationCheckerFinderResultSet*)) {
  if (destruct != &kclft_calibrationCheckerFinderResultSet_destruct) return nullptr;
  return &ksys_destructThunk<kclft_calibrationCheckerFinderResultSet,
                             &kclft_calibrationCheckerFinderResultSet_destruct>;
}

void kclft_registerFiducialLabeller(kclft_fiducialLabeller labeller) { gFiducialLabeller.store(labeller); }

// ---- the finder ----

kstd_status kclft_calibrationCheckerFinder_run(const kimg_image8Const* image,
                                               const kclft_calibrationCheckerFinderParams* params,
                                               kclft_calibrationCheckerFinderResultSet* results) {
  if (image == nullptr || params == nullptr || results == nullptr) return kstd_errNullPointer;
  if (!kf_IsParams(params) || !kf_IsResults(results)) return kstd_errBadRecord;
  if (!kf_ValidParams(*params)) return kclft_errBadParams;
  kstd_vector_kclft_crspPair_clear(&results->pairs);
  kstd_vector_vector_kclft_crspPair_clear(&results->regionPairs);
  if (image->data == nullptr) return kclft_errUnboundImage;
  kstd_status status;
  try {
    status = kf_Run(*image, *params, results);
  } catch (const std::bad_alloc&) {
    status = kstd_errNoMemory;
  } catch (...) {
    // An abort or a broken invariant: the results stay as they were at the start (empty).
    kstd_vector_kclft_crspPair_clear(&results->pairs);
    kstd_vector_vector_kclft_crspPair_clear(&results->regionPairs);
    throw;
  }
  if (status != kstd_ok) {
    kstd_vector_kclft_crspPair_clear(&results->pairs);
    kstd_vector_vector_kclft_crspPair_clear(&results->regionPairs);
  }
  return status;
}
