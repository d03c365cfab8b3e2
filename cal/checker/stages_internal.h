// The inner steps of checker segmentation and of the corner mesh, exposed so that tests can
// drive them from hand-made images and hand-made checker polygons.
#pragma once

#include <cstdint>
#include <vector>

#include "cal/checker/checker_types.h"
#include "toolkit/blob/blob.h"

// ---- checker segmentation ----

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

void kf_SegmentCheckersUniform(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                               const kcAffineRectangle& fidRect2, std::vector<kc_Checker>& checkers,
                               kcDiagObject* diag);
void kf_SegmentCheckersAdaptive(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                                const kcAffineRectangle& fidRect2, const kcCalib2VertexFeatureParams& params,
                                std::vector<kc_Checker>& checkers, kcPelBuffer<unsigned char>& tileImage,
                                kcBlobResults& blobResults, std::vector<kcBlob*>& blobs, kcDiagObject* diag);

// Blob analysis for the checkers: hard threshold t (a negative t: kf_AutoBlobThreshold, with
// two erosions of the light side); with invert false the enclosed light blobs that do not
// touch the border, with invert true the enclosed blobs of the other (bright) side.
void kf_SegmentBlobs(const kcPelBuffer_const<unsigned char>& image, int threshold, bool invert,
                     kcBlobResults& results, std::vector<kcBlob*>& blobs, kcDiagObject* diag);
// The grey level above which lie the brightest 80 % of the pels of the bright class (by the
// within-group-variance split), so that the light tiles' blurred rims stay dark.
int kf_AutoBlobThreshold(const kcPelBuffer_const<unsigned char>& image);
// An image over the input's window: edgeValue on the peak pixel of every edgelet,
// background elsewhere.
kcPelBuffer<unsigned char> kf_MakeEdgeImage(const kcPelBuffer_const<unsigned char>& image, unsigned char edgeValue,
                                            unsigned char background);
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
// pel box grown by a quarter of its size on every side, without the blob).
bool kf_BlobBrighterThanSurroundings(const kcBlob& blob, const kcPelBuffer_const<unsigned char>& image);

// ---- corner mesh ----

// One link of a checker while the links are put in order of direction.
struct kc_NbrIndexAngle {
  kc_Checker* nbr = nullptr;
  kc_Corner* corner = nullptr;
  double angle = 0.0;  // direction to the neighbour's centre of mass, [0, 2 pi)
  bool operator<(const kc_NbrIndexAngle& o) const { return angle < o.angle; }
};

// Area shared by the two checker polygons (0 at once when their boxes do not overlap).
double kf_CheckerOverlap(const kc_Checker& a, const kc_Checker& b);
// overlap / the smaller checker area.
double kf_CheckerOverlapRatio(const kc_Checker& a, const kc_Checker& b, double overlap);
// Smaller over larger of two positive areas.
double kf_AreaRatio(double a, double b);
// Whether p0 -> p1 -> p2 are two steps of about the same length in about the same direction.
bool kf_CollinearSteps(const kcVector<2>& p0, const kcVector<2>& p1, const kcVector<2>& p2);
// Whether two checkers touch at a vertex (second pass: whether they overlap at all).
bool kf_CheckersTouch(const kc_Checker& a, const kc_Checker& b, bool secondPass);
// A gap between two axis-aligned rectangles (0 when they meet).
double kf_RectangleGap(const kcRect& ra, const kcRect& rb);
// Whether two checkers that do not overlap come within a tenth of their distance.
bool kf_CheckersNear(const kc_Checker& a, const kc_Checker& b);
// Whether b is a plausible lost diagonal neighbour of a, judged from b's existing links.
bool kf_CheckersAligned(const kc_Checker& a, const kc_Checker& b);

// The mesh steps, in the order kf_BuildCornerMesh runs them.
void kf_MeshTouchLinks(std::vector<kc_Checker>& checkers, bool secondPass, std::vector<kc_Corner>& corners);
void kf_MeshRecoverLostLinks(std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners);
void kf_MeshMarkInconsistent(std::vector<kc_Checker>& checkers, bool secondPass);
void kf_MeshRemoveRejected(std::vector<kc_Checker>& checkers);
void kf_MeshOrderLinks(std::vector<kc_Checker>& checkers);
