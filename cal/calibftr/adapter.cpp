// The checker-finder adapter and the converter of the C finder's statuses.
#include "cal/calibftr/adapter.h"

#include "toolkit/std/exception.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// The converter is registered when the library loads, before any call can need it.
const bool kc_ConverterRegistered =
    (kfRegisterExceptionConverter(kclft_facility, &kf_ConvertCheckerFinderStatus), true);

// Every C call's status passes through here, so a failing one leaves by exception and unwinds the
// cleanup object declared in the adapter, which still destroys the C records registered so far.
void kf_Check(kstd_status s) { kfThrowExceptionOnFailure(s); }

// The empty and full ranges have their own C initialisers; any other range passes its start and
// end as plain doubles.
kmath_angleRange kf_ToCAngleRange(const kcAngleRange& r) {
  kmath_angleRange c{};
  switch (r.range()) {
    case kcAngleRange::eEmpty:
      kf_Check(kmath_angleRange_initEmpty(&c));
      break;
    case kcAngleRange::eFull:
      kf_Check(kmath_angleRange_initFull(&c));
      break;
    default:
      kf_Check(kmath_angleRange_init(&c, r.start().toDouble(), r.end().toDouble()));
      break;
  }
  return c;
}

// One C vector of pairs as weighted correspondences: pixel positions, plate points in
// physical units.
std::vector<kcCrspPairWeighted> kf_Convert(const kstd_vector_kclft_crspPair& v, const kcVector<2>& pitch) {
  // Size and begin pointer come through the checked C accessors. Image points stay in pixels and
  // weights pass unchanged, while plate points are tile units scaled per axis: plate (3, 2) with
  // pitch (0.5, 1.0) becomes (1.5, 2.0).
  std::size_t n = 0;
  const kclft_crspPair* begin = nullptr;
  kf_Check(kstd_vector_kclft_crspPair_getSize(&v, &n));
  kf_Check(kstd_vector_kclft_crspPair_getBeginConst(&v, &begin));
  std::vector<kcCrspPairWeighted> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const kclft_crspPair& p = begin[k];
    out.emplace_back(kcVector<2>(p.imageX, p.imageY), kcVector<2>(p.plateX * pitch.x(), p.plateY * pitch.y()),
                     p.weight);
  }
  return out;
}

// Only the image point of each pair is rewritten, in place; plate points are left as converted.
void kf_ToClient(const kcPtrHandle<kc2XformBase>& clientFromImage, std::vector<kcCrspPairWeighted>& pairs) {
  for (kcCrspPairWeighted& p : pairs) p.image(clientFromImage->mapPoint(p.image()));
}

}  // namespace

// Label mode is tested before the algorithm, so a fiducial run gets the fiducial mode even when
// the multi-region algorithm is chosen.
std::int32_t kf_CheckerFinderMode(const kcCalib2VertexFeatureParams& params) {
  if (params.labelMode() == Defs::eUseFiducial) return kclft_modeFiducial;
  if (params.algorithm() == Defs::eExhaustiveMultiRegion) return kclft_modeMultiRegion;
  return kclft_modeOneRegion;
}

// The status is compared as unsigned so that the case labels, which have the high bit set, match
// without a narrowing conversion.
void kf_ConvertCheckerFinderStatus(std::int32_t status) {
  switch (static_cast<std::uint32_t>(status)) {
    case 0x80000de1u:
      throw kcPel::UnboundWindow();
    case 0x80000de2u:
      throw Defs::BadParam("Exhaustive mode does not work for images with nonlinear transforms");
    case 0x80000de3u:
      throw Defs::FiducialNotFound();
    case 0x80000de4u:
      throw Defs::FailedCorrespondence("");
    default:
      return;
  }
}

void kf_CheckerFinderAdapter(const kcPelBuffer_const<unsigned char>& srcImg,
                             const kcCalib2VertexFeatureParams& params,
                             std::vector<kcCrspPairWeighted>& single,
                             std::vector<std::vector<kcCrspPairWeighted>>& multi, kc_CheckerFinderRun run) {
  (void)kc_ConverterRegistered;
  kstd_assert_(params.algorithm() != Defs::eStandard);
  kstd_assert_(run != nullptr);
  single.clear();

  // The C records live here and are destroyed by the cleanup list on every way out: they
  // are declared before it, so that they outlive its destructor when an error unwinds.
  kclft_calibrationCheckerFinderParams cParams;
  kclft_calibrationCheckerFinderResultSet cResults;
  ksys_cleanupRecord records[kc_CleanupObject::kCapacity];
  // The cleanup object counts how many records it holds through this counter.
  std::int32_t count = 0;
  kc_CleanupObject cleanup(&count, records, ksys_cleanup_getNextTag());
  kf_Check(kclft_calibrationCheckerFinderParams_construct(&cParams));
  void* paramsObject = ksys_typeCheck_kclft_calibrationCheckerFinderParams(&cParams);
  ksys_destructFunc paramsDestruct =
      ksys_typeCheckFunc_kclft_calibrationCheckerFinderParams(&kclft_calibrationCheckerFinderParams_destruct);
  cleanup.add(0, paramsObject, paramsDestruct);
  // The results record is constructed only after the params record is registered, so if this
  // construction fails, the params record is still destroyed.
  kf_Check(kclft_calibrationCheckerFinderResultSet_construct(&cResults));
  void* resultsObject = ksys_typeCheck_kclft_calibrationCheckerFinderResultSet(&cResults);
  ksys_destructFunc resultsDestruct = ksys_typeCheckFunc_kclft_calibrationCheckerFinderResultSet(
      &kclft_calibrationCheckerFinderResultSet_destruct);
  cleanup.add(1, resultsObject, resultsDestruct);

  // The finder works in pixels: a view of the source with the identity as client transform.
  kcPelBuffer_const<unsigned char> work = srcImg;
  // Assigning the identity replaces only the view's transform; srcImg keeps its own, which is used
  // after the run.
  work.clientFromImageXform(kcXform<2>());
  const kc_Image cImage(work);

  cParams.useFiducial = params.labelMode() == Defs::eUseFiducial ? 1 : 0;
  cParams.precisionThreshold = params.precisionThreshold();
  cParams.origin = kfToKmathVect(params.origin());
  cParams.finderMode = kf_CheckerFinderMode(params);
  cParams.checkerAngleRange = kf_ToCAngleRange(params.checkerAngleRange());
  cParams.checkersCoverFOV = params.checkersCoverFOV() ? 1 : 0;
  // With no labelling, the origin set above is overridden by the centre of the source window:
  // offset (10, 20) and size 640 x 480 give (330, 260).
  if (params.labelMode() == Defs::eNone)
    cParams.origin = {static_cast<double>(srcImg.offsetX()) + 0.5 * static_cast<double>(srcImg.width()),
                      static_cast<double>(srcImg.offsetY()) + 0.5 * static_cast<double>(srcImg.height())};

  // run is the real finder unless a caller passes a replacement.
  kf_Check(run(cImage, &cParams, &cResults));

  // The transform is taken from srcImg, not from work, whose transform is now the identity.
  const kcPtrHandle<kc2XformBase> clientFromImage = srcImg.clientFromImageXformBase();
  const kcVector<2>& pitch = params.physicalGridPitch();
  // eStandard is excluded by the assertion, so this else branch handles eExhaustiveMultiRegion.
  if (params.algorithm() == Defs::eExhaustive) {
    single = kf_Convert(cResults.pairs, pitch);
    kf_ToClient(clientFromImage, single);
  } else {
    std::size_t n = 0;
    const kstd_vector_kclft_crspPair* begin = nullptr;
    kf_Check(kstd_vector_vector_kclft_crspPair_getSize(&cResults.regionPairs, &n));
    kf_Check(kstd_vector_vector_kclft_crspPair_getBeginConst(&cResults.regionPairs, &begin));
    std::vector<std::vector<kcCrspPairWeighted>> regions;
    regions.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      regions.push_back(kf_Convert(begin[k], pitch));
      kf_ToClient(clientFromImage, regions.back());
    }
    // The regions are built in a local vector, so a failure partway through the loop leaves the
    // caller's multi unchanged.
    multi = std::move(regions);
  }
  // Running the cleanup explicitly on success lets a failing destruct status be reported instead
  // of being lost.
  kf_Check(cleanup.execute());
}
