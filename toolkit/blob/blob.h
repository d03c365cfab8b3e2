// Blob analysis: segments an 8-bit image into a segmented side and the other side, finds
// the connected regions (blobs) of both sides with their nesting, and measures them.
//
// Segmentation. Every pel gets a band weight w in [0, 1] for belonging to the segmented side:
//   hard threshold t:  w = 1 when pel > t, else 0;
//   soft band lo..hi:  w = 0 for pel <= lo, 1 for pel >= hi, linear in between.
// Without invert the segmented side is the BRIGHT side; with invert it is the dark side
// (hard: pel <= t; soft: 1 - w). A pel belongs to the segmented side (colour 1) when its
// band weight is at least 0.5, otherwise to the other side (colour 0): the band alone
// decides membership, connectivity and the run-length image (kcBlobResults::rle), which
// holds the band weight quantised to the softness + 2 levels 0 .. softness + 1 (nearest
// level, halves up; softness 6: 0..7, and 0/1 for hard segmentation).
//
// Connectivity. The segmented side is 8-connected and the other side 4-connected, so that
// the regions form a tree: a blob that reaches the window border is top level; any other
// blob is enclosed by exactly one blob of the other colour (its parent), and the blobs a
// blob encloses directly are its holes (children). Components come from one raster pass
// over run lengths with union-find over the runs of adjacent rows.
//
// Weighted measures. Under hard segmentation every own pel counts fully. Under soft
// segmentation the area and the moments (centre of mass, second moments, angle,
// elongation, principal moments) are sums of pel coverages, so that an anti-aliased or
// blurred edge gives sub-pixel positions. Moments integrate over the pel squares (a
// single pel has second moments 1/12), so no blob has a zero moment.
//   Coverage weights. A band only a few grey levels wide around the threshold weighs an
// edge almost like a binary threshold, which biases the centre of a small dot by several
// hundredths of a pel. So every enclosed blob measures the edge between itself and its
// parent with its own local levels instead:
//   - F, its own level: the mean grey value of its deepest interior, its pels at least 3
//     pels (chessboard distance) inside it, or 2 or 1 when fewer than 2 pels lie that deep
//     (of a large interior a few hundred pels, in evenly spaced rows);
//   - B, the level around it: the median grey value of its parent's pels at chessboard
//     distance 4 and 5 from it that are more than 3 pels from any other blob (so that a
//     close neighbour's blurred edge does not pull it; when fewer than 8 such pels remain,
//     distance 3 and 4 more than 2 from others, then 2 and 3 more than 1 from others);
//     the median absolute deviation of these pels estimates the noise sigma;
//   - illumination gradients and vignetting tilt both levels across the blob: when the
//     surroundings' pels (those within three noise sigmas of B) show a slope that stands
//     out from its standard error by more than 5, B is their least-squares plane and the
//     noise sigma the plane's residual one; F then is the interior's plane if that shows
//     such a slope (16 pels at least), otherwise F follows B's slope in proportion to the
//     grey values (illumination multiplies them);
//   - the coverage of a pel with grey value g is c = clamp((g - B) / (F - B), 0, 1), with
//     the levels at the pel. It is the same formula for both colours (F and B swap
//     sides), so a hole of colour 0 covers a pel by the part that is not of the segmented
//     side. (Grey values here are those after morphology and clean-up.)
// The pels within chessboard distance 3 of the edge (the blob's pels near its parent and
// the parent's pels near the blob) carry these weights: the blob counts each of them with
// its coverage and the parent with the rest, so the two areas keep their sum. Beyond the
// pels next to the edge (distance 2 and 3) a pel counts only when its grey value stands
// out from both levels by more than three noise sigmas, so that noise alone adds nothing
// there while the tails of a blurred edge, which balance on the two sides, count. The
// zone is the same width on both sides whatever the blur, and the levels are local to
// each blob and tilted with the light, so illumination gradients and vignetting do not
// bias it. The work is one pass over each enclosed blob's neighbourhood (its box grown by
// 8 pels).
//   Fall-back. A blob keeps band weights for the edge with its parent when it has no
// interior pel (every pel touches the other side), when fewer than 8 pels around it can
// give B, or when |F - B| is not more than 1.1 band widths (a band that spans nearly the
// whole contrast weighs the edge much like the coverage does). With band weights a blob
// counts each of its own pels with its band weight for the blob's side (w for colour 1,
// 1 - w for colour 0), and a pel of the other side next to it (8-neighbourhood,
// 4-neighbours preferred) that is partly of the blob's side gives it that part. The edge
// between a blob and each of its holes is measured by the hole, so a top-level blob (the
// background, say) uses band weights only where it meets another top-level blob along the
// window border and at holes that fell back to them.
//   Bounding-box measures. Under soft segmentation the box measures (eBoundLeft ..
// eBoundHeight) also cover the fringe, the pels just outside the blob that it partly
// covers: a blob with coverage weights takes the row or column next to its own pels on a
// side when its coverage reaches into it, judged per row (a row of coverage S with its
// centre at m spans m - S / 2 .. m + S / 2, as a convex blob's chord does; rows with less
// than one pel of coverage do not count) and likewise per column, by more than 0.1 pel
// plus 1.5 noise sigmas over |F - B|; a blob with band weights takes every pel that hands
// it a part. So the box of a 6-pel dot spans 6 or 7 pels rather than 5, and the dot's
// fill ratio area / (width x height) stays near pi / 4 instead of exceeding 0.86.
// pelBoundingBox(), the turned and principal boxes and the chain code describe the own
// pels only.
//
// Coordinates. Measures, runs and pel rectangles are in image coordinates with the pel
// convention: pel (i, j) covers [i, i + 1) x [j, j + 1), its centre is (i + 0.5, j + 0.5).
// Methods with a bool "client" argument report client coordinates (the analysed image's
// client-from-image transform applied) when it is true and image coordinates when false.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "toolkit/std/angle.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/rect.h"
#include "toolkit/std/rle.h"
#include "toolkit/std/vector.h"
#include "toolkit/std/xform2.h"

class kcDiagObject;
class kcDiagRecord;
struct kc_BlobData;
struct kc_BlobScratch;
struct kc_BlobAccess;

// Parameters of a blob analysis. Value type. The default is a hard threshold of 128, not
// inverted, no morphology, no clean-up and no run-length image.
class kcBlobParams {
 public:
  // What connectivityCleanup does with blobs of fewer than connectivityMinPels pels (own
  // pels counted, holes not). A small blob takes the other colour and so becomes part of
  // its parent (at the window border: of its neighbours), together with its holes, which
  // now touch the parent. Blobs are taken in label order (parents before holes); a blob
  // next to one that has already changed colour is absorbed by it and is not changed, and
  // a blob without neighbours (the whole window) is kept. With morphology the clean-up also
  // runs before it, on the thresholded image: an erosion would otherwise grow a noise
  // pinhole of one pel into a hole of 25 pels (two erosions), too large to clean up after.
  enum CleanupMode : int {
    eCleanupNone = 0,       // keep every blob
    eCleanupSegmented = 1,  // small segmented-side blobs become part of their surroundings
    eCleanupBoth = 2,       // small blobs of either colour become part of their surroundings
  };
  // Morphology operations, applied in list order to the weights before connectivity (grey
  // morphology: soft edges keep their weights). Pels outside the window do not take part
  // (the window border erodes nothing).
  enum MorphOp : int {
    eMorphDilate = 1,  // 3x3 dilation of the segmented side (maximum of the weights)
    eMorphErode = 2,   // 3x3 erosion of the segmented side (minimum of the weights); twice
                       // over it separates light tiles that touch only at a vertex
    eMorphOpen = 3,    // erosion, then dilation
    eMorphClose = 4,   // dilation, then erosion
  };

  kcBlobParams() = default;

  // Hard segmentation at t (0..255): the segmented side is pel > t, or pel <= t with
  // invert. kcBadArgument for t outside 0..255.
  void setSegmentationHardThresh(int t, bool invert);
  // Soft segmentation over the band lo..hi (each 0..255); the run-length image quantises
  // the weights to softness + 2 levels (softness 0..254). A band given the wrong way round (lo > hi, as a
  // threshold near 255 plus an offset that wrapped in 8 bits gives) is taken as hi..lo. lo == hi is the hard
  // threshold lo. kcBadArgument for values out of range.
  void setSegmentationSoftThresh(int lo, int hi, int softness, bool invert);

  bool isSoft() const { return soft_; }
  // Low end of the band (the threshold for hard segmentation).
  int thresh() const { return lo_; }
  // High end of the band (the threshold for hard segmentation).
  int hiThresh() const { return hi_; }
  // Number of weight steps minus one (0 for hard segmentation).
  int softness() const { return softness_; }
  bool invert() const { return invert_; }
  // Highest weight level: softness + 1.
  int maxLevel() const { return softness_ + 1; }

  // Whether the results keep the segmented image as a run-length image (levels).
  bool keepRLE() const { return keepRLE_; }
  void keepRLE(bool keep) { keepRLE_ = keep; }

  // Clean-up mode (CleanupMode; kcBadArgument for another value).
  int connectivityCleanup() const { return cleanup_; }
  void connectivityCleanup(int mode);
  // Blobs with fewer pels than this are small for the clean-up (kcBadArgument below 0).
  int connectivityMinPels() const { return minPels_; }
  void connectivityMinPels(int n);

  // Morphology operations (MorphOp codes; kcBadArgument for an unknown code).
  const std::vector<int>& morph() const { return morph_; }
  void morph(const std::vector<int>& ops);

  // Blobs of a smaller area are not listed in the results: they are found and measured like
  // every other (they count in their neighbours' weights and measures), but kcBlobResults
  // holds no kcBlob for them (see there). An image of noise holds millions of small blobs,
  // whose objects would take several times the image's memory; a caller that only looks at
  // large blobs lists those. The default, -infinity, lists every blob; kcBadArgument for NaN.
  double listMinArea() const { return listMinArea_; }
  void listMinArea(double area);

  bool operator==(const kcBlobParams& o) const = default;

 private:
  bool soft_ = false;
  int lo_ = 128, hi_ = 128, softness_ = 0;
  bool invert_ = false;
  bool keepRLE_ = false;
  int cleanup_ = eCleanupNone;
  int minPels_ = 0;
  std::vector<int> morph_;
  double listMinArea_ = -std::numeric_limits<double>::infinity();
};

// One run of a blob's own pels: row y, columns x0 .. x1 - 1 (image coordinates).
struct kcBlobRun {
  int x0, x1, y;
  bool operator==(const kcBlobRun& o) const = default;
};

// One connected region. Blobs live in their kcBlobResults: pointers to them stay valid
// until the results are analysed again or destroyed. Lazily computed values (chain code,
// perimeter, turned boxes) make the const methods unsafe to call from several threads on
// one blob at once.
class kcBlob {
 public:
  // Measure codes for measure(), filters and sorting. All positions are image coordinates.
  enum Measure : int {
    eColor = 0,              // 1 for the segmented side, 0 for the other side
    eArea = 1,               // area (sum of the coverage weights under soft segmentation)
    ePelCount = 2,           // number of the blob's own pels
    eNumHoles = 3,           // number of direct children (holes) that are listed
    eTouchesBorder = 4,      // 1 when the blob reaches the window border, else 0
    eCenterMassX = 5,        // centre of mass x (a single pel (i, j) gives i + 0.5)
    eCenterMassY = 6,        // centre of mass y
    eMomentXX = 7,           // second central moment in x per unit area (variance)
    eMomentYY = 8,           // second central moment in y per unit area
    eMomentXY = 9,           // mixed central moment per unit area
    eAngle = 10,             // principal (major) axis direction in radians, (-pi/2, pi/2]
    eElongation = 11,        // sqrt(largest / smallest principal moment), 1 for a disc
    eMomentMajor = 12,       // largest principal moment per unit area (spread along the axis)
    eMomentMinor = 13,       // smallest principal moment per unit area
    ePerimeter = 14,         // length of the outer boundary (steps of the chain code)
    eEnclosed = 15,          // 1 when the blob has a parent (does not reach the border)
    eHoleArea = 16,          // sum of the areas of the listed direct children
    eDepth = 17,             // nesting depth: 0 top level, 1 its holes, ...
    eBoundLeft = 18,         // axis-aligned box of the pel squares: first column (under soft
                             // segmentation with the fringe the blob covers, see above)
    eBoundRight = 19,        // last column + 1
    eBoundTop = 20,          // first row
    eBoundBottom = 21,       // last row + 1
    eBoundWidth = 22,        // right - left
    eBoundHeight = 23,       // bottom - top
    eAspectPrincipal = 24,   // aspectPrincipal(false)
    ePrincipalLength = 25,   // boundingBoxPrincipal(false).width(): extent along the axis
    ePrincipalBreadth = 26,  // boundingBoxPrincipal(false).height()
    eNumMeasures = 27
  };
  // Chain code steps (crack code between pel corners) and the end marker.
  enum ChainStep : std::uint8_t {
    eStepRight = 0,  // (+1, 0)
    eStepLeft = 1,   // (-1, 0)
    eStepDown = 2,   // (0, +1)
    eStepUp = 3,     // (0, -1)
    eChainEnd = 4,
  };

  kcBlob(const kcBlob&) = delete;
  kcBlob& operator=(const kcBlob&) = delete;
  kcBlob(kcBlob&&) = default;  // for the results' storage only

  // The value of a Measure code; kcBadArgument for an unknown code.
  double measure(int code) const;

  // Index of the blob in its results: blobs are numbered in raster order of their first pel.
  int label() const { return label_; }
  int color() const { return color_; }
  double area() const { return area_; }
  int pelCount() const { return pelCount_; }
  bool touchesBorder() const { return border_; }
  // Whether the blob has a parent (whether or not that is listed).
  bool enclosed() const { return enclosed_; }
  // Centre of mass in image coordinates.
  kcVector<2> centerOfMass() const { return com_; }
  // Centre of mass in client (true) or image (false) coordinates.
  kcVector<2> centerOfMass(bool client) const;
  // Direction of the principal (major) axis in image coordinates, in (-pi/2, pi/2]; 0 when
  // the moments do not single out a direction (a disc or a square).
  kcRadian angle() const { return kcRadian(angle_); }
  // Principal second moments per unit area: x = about the major axis (the smallest
  // spread), y = about the minor axis (the largest); y / x = elongation squared.
  kcVector<2> principalMoments() const { return {minor_, major_}; }
  double elongation() const;

  // Axis-aligned box of the own pel squares (without the fringe that the box measures take
  // under soft segmentation).
  const kcPelRect& pelBoundingBox() const { return box_; }
  // Box of the own pel squares in the frame turned by a (axes (cos a, sin a) and
  // (-sin a, cos a)): x, y are the smallest coordinates along the two turned axes and
  // width, height the extents along them. With client true the pel squares are first
  // mapped to client coordinates and a is a client angle (kcBadArgument when the client
  // transform is not linear).
  kcRect boundingBox(bool client, kcRadian a) const;
  // Centre of that box, in client (true) or image (false) coordinates.
  kcVector<2> center(bool client, kcRadian a) const;
  // The box in the principal frame: width = extent along the major axis. For client true
  // the frame is turned to the client direction of the major axis.
  kcRect boundingBoxPrincipal(bool client) const;
  // Smaller over larger side of boundingBoxPrincipal (1 for a disc or a square).
  double aspectPrincipal(bool client) const;

  // The enclosing blob (null for a blob that reaches the border, or whose parent is not
  // listed, see kcBlobParams::listMinArea).
  kcBlob* parent() const { return parent_; }
  // The holes: the listed blobs of the other colour enclosed directly, in label order.
  std::span<kcBlob* const> children() const;
  // Nesting depth (0 top level), counting unlisted ancestors too.
  int depth() const { return depth_; }

  // Crack code of the outer boundary: steps (ChainStep) from pel corner to pel corner,
  // starting at chainStart() and ending with eChainEnd. The start is the upper-left
  // corner of the blob's first pel and the first step is eStepRight. The walk keeps the
  // blob on its right on screen, so the polygon of the visited corners has a positive
  // shoelace area 0.5 * sum(prev.x * cur.y - prev.y * cur.x), and encloses exactly the
  // blob's pel squares and its holes (so its area is the pel count of a hole-free blob).
  // Where two pels of a segmented-side blob touch only at a corner, the walk passes that
  // corner twice; a blob of the other side is never joined through such a corner.
  const std::vector<std::uint8_t>& chainCode() const;
  kcVector<2> chainStart() const;
  // Number of chain code steps (the outer boundary length in pel sides).
  int perimeter() const;

  // The blob's own pels as runs in raster order.
  std::span<const kcBlobRun> runs() const;
  // A mask over the pel bounding box grown by padding pels on every side: value on the
  // blob's own pels, 0 elsewhere (holes included). The buffer's offset is the grown box's
  // upper-left pel, its client transform the analysed image's. kcBadArgument for a
  // negative padding.
  kcPelBuffer<std::uint8_t> renderMask(int padding, std::uint8_t value = 255) const;

 private:
  friend struct kc_BlobAccess;
  kcBlob() = default;
  void extents(bool client, kcRadian a, double& lo1, double& hi1, double& lo2, double& hi2) const;

  const kc_BlobData* data_ = nullptr;
  int label_ = 0;
  int color_ = 0;
  int pelCount_ = 0;
  bool border_ = false;
  bool enclosed_ = false;
  int depth_ = 0;
  double area_ = 0.0;
  double holeArea_ = 0.0;
  kcVector<2> com_;
  double mxx_ = 0.0, myy_ = 0.0, mxy_ = 0.0;
  double angle_ = 0.0, major_ = 0.0, minor_ = 0.0;
  kcPelRect box_;
  kcPelRect measureBox_;  // box_ and the fringe pels the measures cover
  kcBlob* parent_ = nullptr;
  int firstChild_ = 0, numChildren_ = 0;
  int firstRun_ = 0, numRuns_ = 0;
  // Lazily computed.
  mutable std::vector<std::uint8_t> chain_;
  mutable bool havePrincipalBox_ = false;
  mutable kcRect principalBox_;
};

// A filtered and sorted view of the blobs of one analysis. Value type: the results own
// one (connectedBlobs()) whose filters persist between calls; copies are independent views
// of the same blobs. A default view holds no blob.
class kcBlobSceneDescription {
 public:
  // Order 0 lists the largest value first: the dot segmentation's plausibility test takes
  // the first two entries of its area-sorted list (order 0) as the two largest blobs.
  enum SortOrder : int {
    eDescending = 0,  // largest measure first
    eAscending = 1,   // smallest measure first
  };

  kcBlobSceneDescription() = default;

  // Adds a filter: with exclude false a blob passes when lo <= measure <= hi, with exclude
  // true when the measure lies outside [lo, hi]. Filters accumulate; a blob must pass all.
  // kcBadArgument for an unknown measure code.
  void setFilter(int measure, double lo, double hi, bool exclude);
  void clearFilters();
  // Sorts the listed blobs by a measure (stable: equal values keep label order).
  // kcBadArgument for an unknown measure or order.
  void setSort(int measure, int order);
  // Lists the blobs in label order (raster order of their first pel). The default.
  void disableSort();

  // With true the blobs that pass every filter, in sort order; with false every blob in
  // label order, filters and sort ignored. Pointers into the results.
  std::vector<kcBlob*> allBlobs(bool filtered) const;
  // Number of blobs of the analysis (filters ignored).
  int numBlobs() const;
  // An 8-bit image of the analysed window (same offset and client transform): 1 on the
  // own pels of the blobs allBlobs(filtered) lists, background elsewhere (holes included).
  // Unbound when the analysed window was empty.
  kcPelBuffer<std::uint8_t> makeImage(bool filtered, std::uint8_t background) const;

  // The analysed window in image coordinates.
  kcPelRect window() const;
  // The analysed image's client-from-image transform.
  kcPtrHandle<kc2XformBase> clientFromImageXformBase() const;
  // Its affine form (kcBadArgument when it is not linear).
  kcXform<2> clientFromImageXform() const;

 private:
  friend class kcBlobResults;
  friend struct kc_BlobAccess;
  struct Filter {
    int measure;
    double lo, hi;
    bool exclude;
  };
  bool passes(const kcBlob& b) const;
  const kc_BlobData* data_ = nullptr;
  std::vector<Filter> filters_;
  int sortMeasure_ = -1;  // -1: no sort
  int sortOrder_ = eDescending;
};

// The blobs of one analysis. Not copyable (blob pointers point into it); movable. The
// results also keep the analysis' working buffers, so that analysing again with the same
// results (images of one size, say) allocates little and touches no fresh memory. Those
// grow with the runs and components (on noise to about 15 bytes per pel):
// releaseWorkingSets() frees them while the blobs are still in use, and an analysis that
// keeps its run-length image frees them before making it.
//
// Listed blobs. Under kcBlobParams::listMinArea the results hold only the blobs of at least
// that area: labels number them in raster order of their first pel, numBlobs() counts them,
// and the tree links (parent(), children(), eNumHoles, eHoleArea) join listed blobs only;
// the measures of a listed blob are the same as without the limit.
class kcBlobResults {
 public:
  kcBlobResults();
  ~kcBlobResults();
  kcBlobResults(kcBlobResults&&);
  kcBlobResults& operator=(kcBlobResults&&);
  kcBlobResults(const kcBlobResults&) = delete;
  kcBlobResults& operator=(const kcBlobResults&) = delete;

  // The view of all connected blobs; its filters and sort persist until the next analysis.
  kcBlobSceneDescription& connectedBlobs() { return scene_; }
  const kcBlobSceneDescription& connectedBlobs() const { return scene_; }
  // The segmented image over the analysed window (weights quantised to the levels
  // 0 .. softness + 1, after morphology and clean-up; its offset is the window's) when the
  // parameters asked for it (keepRLE); degenerate otherwise.
  const kcRLEBuffer& rle() const { return rle_; }
  // Moves that image out (the results' rle() is then degenerate): a caller that keeps the
  // segmented image of a large analysis holds one copy of it, not two.
  kcRLEBuffer takeRLE();
  int numBlobs() const;
  // Blob by label (kcBadArgument out of range).
  kcBlob* blob(int label) const;
  // Back to the state of a new object (the working buffers are freed too).
  void reset();
  // Frees the working buffers; the blobs stay.
  void releaseWorkingSets();

 private:
  friend struct kc_BlobAccess;
  std::unique_ptr<kc_BlobData> data_;
  std::unique_ptr<kc_BlobScratch> scratch_;
  kcBlobSceneDescription scene_;
  kcRLEBuffer rle_;
};

// Segments the image's window with params and fills results (replacing what they held: the
// old blobs are gone as soon as the analysis starts, so that the two never take memory at
// once; after an exception the results hold no blob). record and diag are accepted for the
// calling convention and not used (may be null); flags are reserved (pass 0).
// kcPel::UnboundWindow for an unbound image. An empty window gives no blob. Long analyses
// poll kcAttention::check() (an abort or an expired kcTimeout ends them with its exception).
void kfBlobAnalysis(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                    kcBlobResults& results, kcDiagRecord* record = nullptr, kcDiagObject* diag = nullptr,
                    std::uint32_t flags = 0);

// The level that the run-length image gives each grey value under params (without
// morphology and clean-up the segmented image is the image mapped through this table):
// the weight of the segmented side quantised to 0 .. softness + 1, nearest level, halves up.
void kfBlobLevelTable(const kcBlobParams& params, std::uint8_t table[256]);

// Internal: kfBlobAnalysis computed with the portable lanes (toolkit/std/lanes.h) that
// targets without SSE2 use; the same results, for the tests to compare.
void kf_BlobAnalysisPortable(const kcPelBuffer_const<std::uint8_t>& image, const kcBlobParams& params,
                             kcBlobResults& results);
