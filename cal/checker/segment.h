// Checker segmentation: the first stage of the corner finder. It finds the light tiles of
// the board as blobs and turns every acceptable blob into a kc_Checker.
//
// kf_SegmentCheckers
//   in:  the working image (smoothed under uniform lighting), the fiducial rectangles (both
//        degenerate when no fiducial is known), the lighting variant;
//   out: the checkers (reserved once for every blob, so pointers into the vector stay
//        valid), and under uneven lighting the tile image, the blob results and the kept
//        blob list, which the driver keeps for a second kf_BuildCheckers once a fiducial
//        has been found;
//   steps, uniform lighting (kf_SegmentCheckersUniform):
//     - kf_SegmentBlobs with the automatic threshold (kf_AutoBlobThreshold) and two
//       erosions of the light side, so that tiles touching at a vertex come apart;
//     - kf_BuildCheckers, with the image itself as tile image (the tests that read the tile
//       image do not run under uniform lighting);
//   steps, uneven lighting (kf_SegmentCheckersAdaptive), where no global threshold fits:
//     - kf_MakeEdgeImage: kcCheckerEdgePel on every edgelet peak, kcCheckerOffEdgePel
//       elsewhere;
//     - kf_WatershedRegions: one region per tile, whatever its brightness;
//     - kf_MakeTileImage: the edge pels grown by one pel (the enclosure test's reference);
//     - kf_RecoverSmallRegions: areas off the edges that the watershed dropped;
//     - kf_SegmentBlobs of the region image (the regions, enclosed);
//     - kf_BuildCheckers with the enclosure and polarity tests;
//   guarantees: every checker has its angle, centre, bounding box, centre of mass and a
//     grown, convex, positively oriented polygon with its box and area; no links yet.
//     Rejected blobs are skipped silently (no result of this stage is an error); the abort
//     poll's exception passes through.
//
// kf_BuildCheckers, per blob in list order:
//   - holes: rejected when its holes cover kcCheckerMaxHoleFraction of it or more;
//   - outline: its boundary chain as a closed polygon through the pel corners;
//   - fiducial: rejected when it overlaps a fiducial bar by more than
//     kcCheckerMaxFiducialOverlap of the smaller of the two;
//   - growth: the outline grown about its centre (kcCheckerGrowScale and the offset of the
//     lighting variant) and replaced by its convex hull;
//   - elongation: rejected at kcCheckerMaxElongation or above;
//   - uneven lighting only: rejected unless more than kcCheckerMinEnclosure of the pels
//     around it lie on edges, and unless it is brighter than its surroundings;
//   - accepted: a checker with the blob's measures and the grown polygon in client
//     coordinates.
#pragma once

#include <cstddef>
#include <vector>

#include "cal/checker/checker_types.h"
#include "kcalib/calibftr.h"
#include "toolkit/blob/blob.h"

// ---- tunables ----

// Growth of the tile outlines: every vertex moves away from the centre to
// 1.3 (distance + offset). The segmentation shrinks the tiles (the uniform variant erodes the
// light side twice, the adaptive one stops at the edge pels), so that diagonal neighbours no
// longer touch; the grown outlines overlap their diagonal neighbours a little again, which
// is what the mesh reads as "touching at a vertex".
inline constexpr double kcCheckerGrowScale = 1.3;
inline constexpr double kcCheckerGrowOffsetUniform = 4.0;
inline constexpr double kcCheckerGrowOffsetAdaptive = 2.0;
// A hole of this fraction of the tile's own area or more rejects the tile (print defects and
// small specks are tolerated, a ring or a frame is not a tile).
inline constexpr double kcCheckerMaxHoleFraction = 0.05;
// Squared length/width ratio of the grown outline at which a blob is too long for a tile
// (a tile seen under any plausible perspective stays well below it; merged tiles and bars
// do not).
inline constexpr double kcCheckerMaxElongation = 8.0;
// Fraction of the pels around a watershed region that must lie on edges: a region that
// leaks through a wide gap into open background is not a tile.
inline constexpr double kcCheckerMinEnclosure = 0.75;
// A blob that shares more than this fraction of the smaller of its outline and a fiducial
// bar is part of the bar, not a tile. Half: a tile beside the bar touches it along a thin
// strip at most; lower it only if bar fragments survive as tiles.
inline constexpr double kcCheckerMaxFiducialOverlap = 0.5;
// Blobs (and holes) of fewer pels are noise: the clean-up merges them into their
// surroundings. A 4 x 4 speck is no tile; raise it on noisy images of large tiles, lower
// it only for boards whose tiles shrink below about 6 x 6 pels after segmentation.
inline constexpr int kcCheckerMinBlobPels = 16;
// Automatic threshold: the brightest fraction of the bright class's pels that lies above
// it, so that the light tiles' blurred rims (the darker fifth) stay on the dark side and
// diagonal tiles part at their shared vertex. Lower it when tiles still touch after the
// erosions, raise it when dim tiles break up.
inline constexpr double kcCheckerBrightFraction = 0.8;
// Edge detection for the tile image: light smoothing (sigma in pels), and a magnitude floor
// that keeps sensor noise out but the weakest tile edges of a vignetted corner in. Raise the
// floor on noisy images, lower it for low-contrast boards.
inline constexpr double kcCheckerEdgeSigma = 0.89;
inline constexpr double kcCheckerEdgeMagnitude = 20.0;
// Values of the edge and tile images: edge pels (and their neighbours in the tile image)
// and the pels off the edges. The watershed, the recovery of small regions and the
// enclosure ratio read these two values.
inline constexpr unsigned char kcCheckerEdgePel = 0;
inline constexpr unsigned char kcCheckerOffEdgePel = 255;
// Watershed of the edge image (the toolkit's kcWatershedRunParams):
// - edge threshold: the edge image holds only kcCheckerEdgePel and kcCheckerOffEdgePel, so
//   any level between them separates edge pels from the rest; 50 keeps well clear of both;
inline constexpr int kcCheckerWatershedEdgeThreshold = 50;
// - edge groups of fewer pels are noise peaks, not tile sides, and are flooded over; raise
//   it on noisy images, lower it when the short sides of small tiles vanish;
inline constexpr double kcCheckerWatershedMinEdgePels = 5.0;
// - distances clip here (pels): a tile wider than twice this has one flat top and so one
//   basin however it is shaded; a gap in a tile's edges wider than twice this lets the
//   tile merge with its neighbour. Lower it if large tiles split, raise it if tiles leak
//   into each other through broken edges;
inline constexpr double kcCheckerWatershedMaxDistance = 9.0;
// - regions of fewer pels (the specks between close edge pels) merge into a neighbour;
//   kept equal to kcCheckerMinBlobPels, since smaller regions would be cleaned up anyway;
inline constexpr int kcCheckerWatershedMinRegionPels = 16;
// - a basin whose peak stands no more than this (pels) above its highest pass is a dent in
//   a tile's edge, not a tile, and merges across the pass; raise it if tiles split into
//   shallow basins, lower it if small tiles merge with their neighbours;
inline constexpr double kcCheckerWatershedLevelMerge = 3.0;
// - merging by pass distance stays off: the level merge above already judges depth.
inline constexpr double kcCheckerWatershedDistMerge = 0.0;
// Areas off the edges that the watershed left at 0 (small regions it merged into the edge
// region) are given back to the region image when they have more than this many pels;
// smaller ones are specks between close edge pels. Raise it if such specks join tiles.
inline constexpr int kcCheckerMinRecoveredPels = 10;
// Threshold that segments the region image: it holds only 0 (lines) and 255 (regions), so
// any level between them serves.
inline constexpr int kcCheckerRegionThreshold = 128;
// Polarity test: the surroundings are the blob's pel box grown on every side by its width
// (left, right) and height (top, bottom) divided by this. 4, a quarter: wide enough to
// reach the dark tiles around a light one, narrow enough to stay off the next light tiles.
inline constexpr int kcCheckerSurroundDivisor = 4;
// kf_SegmentBlobs' threshold argument that asks for kf_AutoBlobThreshold.
inline constexpr int kcCheckerAutomaticThreshold = -1;
// The blob loop polls for an abort every this many blobs.
inline constexpr std::size_t kcCheckerPollEvery = 64;

// ---- the stage ----

// The checkers of the image: kf_SegmentCheckersUniform when uniform, else
// kf_SegmentCheckersAdaptive (params are passed on to it).
void kf_SegmentCheckers(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                        const kcAffineRectangle& fidRect2, const kcCalib2VertexFeatureParams& params,
                        bool uniform, std::vector<kc_Checker>& checkers,
                        kcPelBuffer<unsigned char>& tileImage, kcBlobResults& blobResults,
                        std::vector<kcBlob*>& blobs, kcDiagObject* diag);
// Uniform lighting: a blob analysis of its own (released on return); the caller's tile
// image and blob list are not used.
void kf_SegmentCheckersUniform(const kcPelBuffer_const<unsigned char>& image,
                               const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                               std::vector<kc_Checker>& checkers, kcDiagObject* diag);
// Uneven lighting: the blob results and the blob list stay with the caller, because the
// blob pointers are used again when the checkers are rebuilt around a found fiducial.
void kf_SegmentCheckersAdaptive(const kcPelBuffer_const<unsigned char>& image,
                                const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                const kcCalib2VertexFeatureParams& params, std::vector<kc_Checker>& checkers,
                                kcPelBuffer<unsigned char>& tileImage, kcBlobResults& blobResults,
                                std::vector<kcBlob*>& blobs, kcDiagObject* diag);
// The blobs to checkers, in blob order (see the list above). fidRect1 and fidRect2 are both
// degenerate or both not; uniform selects the growth offset and skips the enclosure and
// polarity tests.
void kf_BuildCheckers(const kcPelBuffer_const<unsigned char>& image,
                      const kcPelBuffer_const<unsigned char>& tileImage, const kcAffineRectangle& fidRect1,
                      const kcAffineRectangle& fidRect2, const std::vector<kcBlob*>& blobs, bool uniform,
                      std::vector<kc_Checker>& checkers, kcDiagObject* diag);

// ---- its steps, exposed so that tests can drive them from hand-made images ----

// Blob analysis for the checkers: hard threshold t (a negative t such as
// kcCheckerAutomaticThreshold: kf_AutoBlobThreshold, with two erosions of the light side);
// with invert false the enclosed light blobs that do not touch the border, with invert true
// the enclosed blobs of the other (bright) side.
void kf_SegmentBlobs(const kcPelBuffer_const<unsigned char>& image, int threshold, bool invert,
                     kcBlobResults& results, std::vector<kcBlob*>& blobs, kcDiagObject* diag);
// The grey level above which lie the brightest kcCheckerBrightFraction of the pels of the
// bright class (by the within-group-variance split), so that the light tiles' blurred rims
// stay dark.
int kf_AutoBlobThreshold(const kcPelBuffer_const<unsigned char>& image);
// An image over the input's window: edgeValue on the peak pixel of every edgelet,
// background elsewhere.
kcPelBuffer<unsigned char> kf_MakeEdgeImage(const kcPelBuffer_const<unsigned char>& image,
                                            unsigned char edgeValue, unsigned char background);
// Watershed of an edge image as an 8-bit image one pixel smaller on every side: 255 in the
// regions, 0 on the dividing lines and the edge pels.
kcPelBuffer<unsigned char> kf_WatershedRegions(const kcPelBuffer_const<unsigned char>& edgeImage);
// The tile image of an edge image: its 3 x 3 erosion (minimum) with 255 beyond the window,
// over the same window (0 on the edge pels and their 8-neighbours).
kcPelBuffer<unsigned char> kf_MakeTileImage(const kcPelBuffer_const<unsigned char>& edgeImage);
// Gives back to the region image the areas off the edges (tile image 255) that the watershed
// left at 0, when they are more than minSize pels.
void kf_RecoverSmallRegions(const kcPelBuffer_const<unsigned char>& tileImage,
                            const kcPelBuffer<unsigned char>& regionImage, int minSize);

// The blob's outer boundary as a closed, positively oriented polygon through the pel
// corners (image coordinates).
kcPolyline kf_BlobBoundaryPolygon(const kcBlob& blob);
// The polygon grown about its area centre (see kcCheckerGrowScale), as its convex hull.
kcPolyline kf_GrowCheckerPolygon(const kcPolyline& polygon, double offset);
// |larger / smaller| principal moment of the polygon's area; 0 when the smaller one is 0.
double kf_CheckerElongation(const kcPolyline& polygon);
// Whether that elongation rejects the outline (at kcCheckerMaxElongation or above).
bool kf_CheckerTooElongated(const kcPolyline& polygon);
// Fraction of the pels around the blob (its 8-neighbours outside it) that are 0 in the tile
// image, among those that are 0 or 255.
double kf_EnclosureRatio(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& tileImage);
// Whether the median grey level of the blob exceeds the median of its surroundings (its
// pel box grown by 1 / kcCheckerSurroundDivisor of its size on every side, without the
// blob).
bool kf_BlobBrighterThanSurroundings(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& image);
