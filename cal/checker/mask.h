// The board mask and the background flattening that the corner finder's own fiducial
// search uses under uneven lighting, when the caller found no fiducial.
//
// kf_CreateCornerMask
//   in:  the corners of the first mesh, the working image (for the mask's client transform);
//   out: the mask, 255 over the convex hull of the interior corners (computed, with 3 or 4
//        neighbours: border corners stay out) and 0 elsewhere, over the pel box of those
//        corners; unbound with count 0 when there is none; the count of interior corners.
//
// kf_MedianKernelSize
//   in:  the mask window and the count of interior corners (at least 1, else
//        kcAssertionFailure);
//   out: (k, k) with k = kcMaskKernelSpacings mean corner spacings, odd, at most
//        kcMaskMaxKernel.
//
// kf_MedianBackground
//   in:  the image, the mask (unbound: everything counts), the kernel, a grey range about
//        128;
//   out: the masked median of the image (a copy when both sides are below 2); the kernel is
//        made odd and shrunk by 2 on its larger side (ky on ties) while it has
//        kcMaskMaxKernelCells cells or more.
//
// kf_FlattenBackground
//   in:  the image, the mask, the kernel;
//   out: over the image window (cut to the mask's when the mask is bound), the image minus
//        its median background, centred at 127: the bars stand out from the shading of a
//        vignetted or unevenly lit board.
#pragma once

#include <vector>

#include "cal/checker/checker_types.h"
#include "toolkit/std/pair.h"
#include "toolkit/std/pelbuffer.h"

class kcDiagObject;

// ---- tunables ----

// The background median's kernel spans this many mean corner spacings: wide enough that
// each kernel holds tiles of both colours in about equal shares, so that its median is the
// local mid level rather than a tile's; narrower follows the shading more closely but lets
// the tiles through.
inline constexpr double kcMaskKernelSpacings = 5.0;
// Largest kernel side: 181 x 181 stays below kcMaskMaxKernelCells.
inline constexpr int kcMaskMaxKernel = 181;
// A kernel of this many cells or more is shrunk (the median's histogram counts stay within
// 15 bits).
inline constexpr long kcMaskMaxKernelCells = 32768;
// The median's grey range about 128 used by the flattening: every pel but 0 counts.
inline constexpr int kcMaskGreyRange = 127;
// The flattened image's level for the background: mid-grey less one, so that the bars
// (light) and the tiles' dark sides keep room on both sides.
inline constexpr int kcMaskFlattenOffset = 127;
// The zero of the signed correction added back after the subtraction.
inline constexpr unsigned char kcMaskCorrectionZero = 128;
// Pel coordinates of a corner: floor(v (1 + kcMaskFloorNudge sign v)), so that a position
// a rounding error below a pel boundary lands in the pel above it.
inline constexpr double kcMaskFloorNudge = 1e-11;
// Value of the mask over the hull.
inline constexpr unsigned char kcMaskInside = 255;

// ---- the stage ----

void kf_CreateCornerMask(const std::vector<kc_Corner>& corners, kcPelBuffer<unsigned char>& mask, long& count,
                         kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& image);
kcPair<long> kf_MedianKernelSize(const kcPelRect& maskWindow, long count, kcDiagObject* diag);
kcPelBuffer<unsigned char> kf_MedianBackground(const kcPelBuffer_const<unsigned char>& image,
                                               const kcPelBuffer_const<unsigned char>& mask,
                                               kcPair<long> kernel, kcPair<int> range);
kcPelBuffer<unsigned char> kf_FlattenBackground(const kcPelBuffer_const<unsigned char>& image,
                                                const kcPelBuffer_const<unsigned char>& mask,
                                                const kcPair<long>& kernel, kcDiagObject* diag);

// ---- its steps, exposed for tests ----

// The kernel the median runs with: odd sides, shrunk below kcMaskMaxKernelCells.
kcPair<long> kf_MedianKernelLimit(kcPair<long> kernel);
