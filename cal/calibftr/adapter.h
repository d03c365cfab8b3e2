// The checker-finder adapter: the exhaustive algorithms run the C layer's checkerboard
// finder (toolkit/clft/checker_finder.h) through it. It translates the vertex-feature
// parameters into the C parameter record, runs the finder on the source image, turns
// the C result set into weighted correspondences in client coordinates, and lets failing
// C statuses surface as the module's exceptions (the facility-111 converter below, which
// the library registers at load).
#pragma once

#include <cstdint>
#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/clft/checker_finder.h"

// The finder mode the parameters select: 1 for label mode eUseFiducial, else 3 for
// eExhaustiveMultiRegion, else 2.
std::int32_t kf_CheckerFinderMode(const kcCalib2VertexFeatureParams& params);

// The C finder's entry, replaceable so that tests can see what the adapter sends and
// choose what comes back.
using kc_CheckerFinderRun = kstd_status (*)(const kimg_image8Const*,
                                            const kclft_calibrationCheckerFinderParams*,
                                            kclft_calibrationCheckerFinderResultSet*);

// Runs the finder for an exhaustive algorithm (eStandard is a broken contract):
// - eExhaustive: `single` receives the single-region result; `multi` is not touched;
// - eExhaustiveMultiRegion: `multi` receives one list per region; `single` ends empty.
// Image points are mapped through the source image's client-from-image transform, plate
// points are tile units times physicalGridPitch. `single` is emptied first, so it is
// empty after a failure; `multi` is replaced only on success. The C records are
// destroyed on every exit. Throws what the converter makes of a failing status, or
// kcStatusFailure for statuses it does not convert, and lets the toolkit's abort and
// time-out exceptions through.
void kf_CheckerFinderAdapter(const kcPelBuffer_const<unsigned char>& srcImg,
                             const kcCalib2VertexFeatureParams& params,
                             std::vector<kcCrspPairWeighted>& single,
                             std::vector<std::vector<kcCrspPairWeighted>>& multi,
                             kc_CheckerFinderRun run = &kclft_calibrationCheckerFinder_run);

// The converter for facility 111: throws kcPel::UnboundWindow for 0x80000de1,
// BadParam("Exhaustive mode does not work for images with nonlinear transforms") for
// 0x80000de2, FiducialNotFound for 0x80000de3 and FailedCorrespondence with an empty
// message for 0x80000de4; returns for any other status.
void kf_ConvertCheckerFinderStatus(std::int32_t status);
