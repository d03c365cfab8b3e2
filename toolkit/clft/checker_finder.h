// The C layer's checkerboard finder: finds the inner vertices of one or several
// checkerboards in an 8-bit image without being told the board's size, and labels them.
//
// How it works (the stages live in cf_*.h, one file per stage):
//
//  1. Pyramid (cf_response.h). Level 0 is the image window; each further level averages
//     2 x 2 pixels, down to about 24 pixels a side. A pixel of level L covers 2^L x 2^L
//     pixels of level 0, so continuous coordinates simply scale by 2^L.
//  2. Corner response (cf_response.h), on every level smoothed by a 3 x 3 binomial (so
//     that on sharp edges along the pixel axes the samples do not depend on where the
//     vertex sits within its pixel): 16 samples on a ring of radius 5 around each pixel. An X-junction (four
//     tiles meeting, alternating light and dark) makes opposite samples equal and samples a quarter turn
//     apart differ:
//        R = sum|(I0 + I8) - (I4 + I12)| (4 terms) - 2 sum|In - In+8| (8 terms)
//            - |ring mean - centre mean| x 16.
//     Edges, tile corners and blobs score low or negative. The same small ring finds
//     vertices of tiles from about 7 pixels of its level up; coarser levels take large
//     tiles, blur and noise. The kernel runs on SIMD lanes with a portable twin.
//  3. Candidates and verification (cf_detect.h): local maxima of R above a floor (5 x 5,
//     after a quick test of the response ring's opposite samples), then a test on rings
//     of 32 samples at two radii: folded over opposite samples the ring must be a
//     two-level square wave (two sectors, light and dark, with a clear contrast), the
//     unfolded difference of opposite samples must be flat (the edges run straight
//     through the centre: not a tile corner, an edge or a T), and both radii must agree
//     on the two edge directions. The rings are tried at the peak first and, where they
//     nearly pass, again from the saddle point of the gradients. What passes is a vertex:
//     a position, two edge directions and the colour of the sector between them.
//  4. Seeds (cf_grid.h): each vertex is linked to its nearest compatible vertex along
//     each of its four edge rays (the link must run along one of the other vertex's edges,
//     the other edges must be near parallel, and the sector colours must alternate); a
//     vertex whose four links are mutual and whose four diagonal neighbours close the
//     squares is the centre of a 3 x 3 block: a seed. Where a hole leaves no whole block (a
//     small board with a symbol in its middle), a single tile whose four corners link
//     mutually round it seeds too, after every block; its board counts only when it spans
//     3 x 3 vertices and the fit (6) accepts nearly all of them. Nothing smaller than 3 x 3
//     vertices ever becomes a board, which keeps texture, text and clothing out. The levels are
//     taken from the coarsest down, and each level's seeds grow their boards before the
//     next level is looked at: a board is found on the coarsest level that holds its
//     tiles, and the finer levels skip the peaks on its vertices.
//  5. Growth (cf_grid.h): from the seed, every free grid neighbour of the board is
//     predicted from local geometry only (quadratic extrapolation along its row or
//     column and the parallelogram of its neighbours), so the walk follows perspective
//     and lens distortion of any strength. The vertex is looked for among those its level
//     verified already, else as the strongest response near the prediction on the level
//     that suits the local spacing, verified as in 3, and accepted when its edges follow
//     the grid there and its sector colour has the checkerboard's parity. Where growth
//     stops short (a bar, glare, a symbol), it tries to step over one missing vertex
//     (three when the board covers the view; the row is extrapolated by least squares),
//     so a hole does not break the grid; a line one vertex wide round a hole turns its
//     corners by the grid step of the nearest row or column beside it; around a larger hole the walk reaches
//     the far side through the rest of the board. The board's outer edge and corners are no X-junctions, so
//     growth stops at the last inner vertex, also on boards with a margin; the image border stops it where
//     the ring no longer fits.
//  6. Position (cf_refine.h): each vertex is fitted at level 0 by kf_FitXJunction (a
//     model of the blurred X-junction) over a window that reaches 0.6 of the way to the
//     nearest other grid line (only the vertex's own two edges cross it). On a board whose
//     rows or columns bend (lens distortion), each vertex is first probed over a smaller
//     window and then fitted with the model's edges bent by the curvature its probed
//     neighbours show; where something foreign sits in the window (a residual well above
//     the board's) it is fitted again over a smaller one. The fit gives the covariance of
//     the position; a vertex it refuses is not reported.
//  7. Regions and labels (cf_label.h): every grown board is a region. Labels (plate
//     position in tile units) start at the region's vertex nearest the origin with
//     (0, 0); axis A is the grid direction there with the larger |x|, pointing to +x,
//     axis B the other, pointing to +y (a tie goes to the second direction); a vertex
//     k steps along A and m along B from the start is labelled (k, m). Vertices are
//     reported row by row (plate y, then x).
//
// Modes (finderMode):
//   1  fiducial: the boards are found as in mode 2, then a fiducial labeller registered
//      with kclft_registerFiducialLabeller finds the fiducial and labels the board that
//      carries it (the calibration module registers one at load; without one, or when it
//      finds no fiducial, mode 1 fails with kclft_errFiducialNotFound once a board was
//      found, kclft_errFailedCorrespondence when none was).
//   2  one region: the board that holds the vertex nearest the origin.
//   3  every board as its own region (largest first), each labelled from its own vertex
//      nearest the origin; the single-region vector holds the mode-2 answer too.
//
// Parameters: origin is in image coordinates (pixels of the root image); the caller
// replaces it by the window centre when it has none. precisionThreshold drops vertices
// whose precision (the standard deviation of the position along its worst direction)
// exceeds it, after labelling. checkerAngleRange admits a board when one of its four grid
// directions at the labelling start (angles of +-A, +-B in image coordinates, y down)
// lies in the range. checkersCoverFOV says the board fills the view, so whatever interrupts
// its grid is no edge of another board: growth may step over up to three missing vertices
// in a row or column (one otherwise), which joins the parts of a board that a bar or an
// occluder splits.
//
// Weight: the inverse of the position variance (the mean of the covariance's two
// eigenvalues) of each vertex, scaled so that the median vertex of its region has
// weight 1. Precision: the square root of the covariance's larger eigenvalue (px).
//
// Failures are statuses (facility 111): an unbound image, no board of 3 x 3 vertices
// (kclft_errFailedCorrespondence), a missing fiducial. The only exceptions that leave
// kclft_calibrationCheckerFinder_run are the host's abort request and an expired time
// limit (kcAttention::Aborted, kcTimeout::Expired, polled between stages and during
// growth): a C status cannot carry them, so they travel as the toolkit's own exceptions;
// the records stay valid (the result set unchanged) for the caller's cleanup, which
// runs while the exception unwinds. A broken internal invariant raises
// kcAssertionFailure the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "toolkit/clft/clayer.h"

// Facility 111: the checker finder.
inline constexpr int kclft_facility = 111;
inline constexpr kstd_status kclft_errUnboundImage = kstd_failure(111, 1);          // 0x80000de1
inline constexpr kstd_status kclft_errNonlinearTransform = kstd_failure(111, 2);    // 0x80000de2
inline constexpr kstd_status kclft_errFiducialNotFound = kstd_failure(111, 3);      // 0x80000de3
inline constexpr kstd_status kclft_errFailedCorrespondence = kstd_failure(111, 4);  // 0x80000de4
inline constexpr kstd_status kclft_errBadParams = kstd_failure(111, 5);  // 0x80000de5: a field out of range

enum kclft_finderMode : std::int32_t {
  kclft_modeFiducial = 1,     // label from a printed fiducial
  kclft_modeOneRegion = 2,    // the board nearest the origin
  kclft_modeMultiRegion = 3,  // every board as its own region
};

struct kclft_calibrationCheckerFinderParams {
  std::int32_t useFiducial;            // 0: 1 when the labels come from a fiducial
  std::int32_t reserved0;              // 4
  double precisionThreshold;           // 8: px; +infinity keeps every vertex
  kmath_vect origin;                   // 16: image coordinates
  std::int32_t finderMode;             // 32: kclft_finderMode
  std::int32_t reserved1;              // 36
  kmath_angleRange checkerAngleRange;  // 40
  std::int32_t checkersCoverFOV;       // 64: 1 when the board fills the view
  // The C layer's own settings (the adapter leaves them at their defaults):
  std::int32_t minGridSize;  // 68: a board spans at least n x n vertices (3; no other value)
  double minContrast;        // 72: least light-minus-dark grey level at a vertex (8)
  std::int32_t maxBridge;    // 80: missing vertices growth may step over (1; 3 with checkersCoverFOV)
  std::uint32_t typeTag;     // 84: set by construct
};
static_assert(sizeof(kclft_calibrationCheckerFinderParams) == 88);
static_assert(offsetof(kclft_calibrationCheckerFinderParams, useFiducial) == 0);
static_assert(offsetof(kclft_calibrationCheckerFinderParams, precisionThreshold) == 8);
static_assert(offsetof(kclft_calibrationCheckerFinderParams, origin) == 16);
static_assert(offsetof(kclft_calibrationCheckerFinderParams, finderMode) == 32);
static_assert(offsetof(kclft_calibrationCheckerFinderParams, checkerAngleRange) == 40);
static_assert(offsetof(kclft_calibrationCheckerFinderParams, checkersCoverFOV) == 64);

struct kclft_calibrationCheckerFinderResultSet {
  kstd_vector_kclft_crspPair pairs;               // 0: the single-region result
  kstd_vector_vector_kclft_crspPair regionPairs;  // 56: one vector per region (mode 3)
  std::uint32_t typeTag;                          // 112: set by construct
  std::uint32_t reserved;
};
static_assert(sizeof(kclft_calibrationCheckerFinderResultSet) == 120);
static_assert(offsetof(kclft_calibrationCheckerFinderResultSet, pairs) == 0);
static_assert(offsetof(kclft_calibrationCheckerFinderResultSet, regionPairs) == 56);

// Construct fills caller storage with the defaults (full angle range, origin (0, 0), mode
// 2, infinite precision threshold); destruct releases what the record holds and leaves it
// unconstructed. Both refuse null (kstd_errNullPointer); destruct refuses a record that
// is not constructed (kstd_errBadRecord).
kstd_status kclft_calibrationCheckerFinderParams_construct(kclft_calibrationCheckerFinderParams* params);
kstd_status kclft_calibrationCheckerFinderParams_destruct(kclft_calibrationCheckerFinderParams* params);
kstd_status kclft_calibrationCheckerFinderResultSet_construct(
    kclft_calibrationCheckerFinderResultSet* results);
kstd_status kclft_calibrationCheckerFinderResultSet_destruct(
    kclft_calibrationCheckerFinderResultSet* results);

// Type checks for the cleanup list (clayer.h).
void* ksys_typeCheck_kclft_calibrationCheckerFinderParams(kclft_calibrationCheckerFinderParams* params);
ksys_destructFunc ksys_typeCheckFunc_kclft_calibrationCheckerFinderParams(
    kstd_status (*destruct)(kclft_calibrationCheckerFinderParams*));
void* ksys_typeCheck_kclft_calibrationCheckerFinderResultSet(
    kclft_calibrationCheckerFinderResultSet* results);
ksys_destructFunc ksys_typeCheckFunc_kclft_calibrationCheckerFinderResultSet(
    kstd_status (*destruct)(kclft_calibrationCheckerFinderResultSet*));

// Finds and labels the boards (see above). The result set's vectors are emptied first and
// filled only on success. Statuses: kstd_ok; kclft_errUnboundImage; kclft_errBadParams;
// kclft_errFailedCorrespondence; kclft_errFiducialNotFound; the runtime's
// kstd_errNullPointer, kstd_errBadRecord, kstd_errNoMemory.
kstd_status kclft_calibrationCheckerFinder_run(const kimg_image8Const* image,
                                               const kclft_calibrationCheckerFinderParams* params,
                                               kclft_calibrationCheckerFinderResultSet* results);

// The hook of mode 1: given the image and the boards found (every region's vertices with
// their grid indices and positions in `regions`, labels not yet set), it labels the board
// that carries the fiducial in place (plateX, plateY) and returns its region index, or -1
// when it finds no fiducial. Registered once at load by the library that can find one.
using kclft_fiducialLabeller = std::int32_t (*)(const kimg_image8Const* image,
                                                const kclft_calibrationCheckerFinderParams* params,
                                                kstd_vector_vector_kclft_crspPair* regions);
void kclft_registerFiducialLabeller(kclft_fiducialLabeller labeller);
