// Caliper: finds straight edges that cross an oriented window.
//
// The window (a kcAffineRectangle in the image's client coordinates) is sampled on an
// nx x ny grid: its x axis runs across the edges sought, its y axis along them. The ny
// samples of each column are averaged into a one-dimensional projection, which is
// optionally smoothed and then differentiated (differences of neighbouring samples).
//
// Candidates: every interior extremum of the derivative owns the lobe around it in which
// the derivative keeps its sign and never rises again going outward. The lobe's sum is a
// first estimate of the signed step and its first moment of the position. Both are exact
// for any blur symmetric about the edge, but noise cuts a lobe short where its flank rises
// again, and the ends of the lobe then jump by whole samples.
//
// Refinement (the position and contrast reported): each candidate is measured again by the
// balance of areas. The levels on either side are the means of the projection over
// stretches symmetric about the edge, starting about 3 sigma from it (sigma: the edge's
// Gaussian width, read from the share of the step within +-1.5 samples) and reaching up to
// halfway to the next edge of at least a quarter of this one's step; the edge lies where
// the step's area over a window of +-max(2, 1.25 sigma) samples is split evenly. That is
// exact for a profile antisymmetric about the edge, and the area of cell-averaged samples
// is the area of the continuous profile, so the pixel grid's phase leaves no mark once the
// window holds the sharp part of the transition. Under noise it weighs no samples beyond
// the window and reads the levels from many: 1.5 to 2 times as precise as the lobe's
// moment on edges blurred by 0.8 to 1.5 px (1.1 times on sharp ones), within 10 % of the
// Cramer-Rao bound of the one-row profile from a blur of 1 px up. The contrast is the
// difference of the levels: the whole step. Where the window and its level stretches do
// not fit (an edge within a few samples of the projection's end or of another edge), the
// lobe's own estimates stand.
//
// Results: candidates of the requested direction whose lobe reaches the threshold are
// refined strongest first. Dropped are a lobe on the flank of a stronger one of the same
// direction within 3 samples, a refined step below the threshold, and an edge that lands
// within the transition of an accepted one of the same direction (pieces of one edge that
// noise split apart). The first maxNumResults accepted are the results, by decreasing
// |contrast|.
//
// Sampling convention: sample k of nx covers [k / nx, (k + 1) / nx) of the unit window
// along x and sits at its centre (k + 0.5) / nx (likewise along y), so a window that
// covers whole pixels samples exactly at their centres.
//
// Edge positions are signed distances along the window's x axis from the window's
// centre, in client units (the window's own length unit); kcCaliperResultSet::point
// maps one back to a point on the window's centre line, in client coordinates.
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/rect.h"

class kcDiagObject;
class kcCaliperResultSet;

// Which grey-level steps count as edges, seen along the window's x axis.
enum class keEdgePolarity : int {
  eDarkToLight = 0,  // the grey level rises along +x
  eLightToDark = 1,  // the grey level falls along +x
  eEither = 2,       // either direction
};

// How the window gets the grey value of one sample.
enum class keSamplingInterpolation : int {
  eNearest = 1,   // the pixel under the sample's centre
  eBilinear = 2,  // bilinear between the four pixel centres around the sample's centre
  eCellMean = 4,  // the mean of the bilinear surface over the sample's whole cell (a
                  // sub-grid of about 2 points per pixel each way, at least 2 per cell).
                  // Averaging over the cell removes most of the dependence on where a
                  // tilted edge crosses the pixel grid, which point sampling turns into a
                  // sub-pixel bias of up to 0.1 px on sharp anti-aliased edges; this is
                  // the mode for sub-pixel edge positions.
};

class kcCaliperRunParams {
 public:
  // smoothingSigma: the standard deviation, in samples, of a Gaussian smoothing of the
  // projection before it is differentiated and measured (0 = none). It keeps noise steps
  // from passing a low contrast threshold as edges, without moving an edge, but merges
  // edges closer than a few sigma; it is not needed for precision, which the refinement
  // gets from the whole step. polarity: the edges accepted. Defaults: 5 results, contrast
  // threshold 0 (every step).
  explicit kcCaliperRunParams(double smoothingSigma = 0.0, keEdgePolarity polarity = keEdgePolarity::eEither);
  // The same with the polarity as its number (kcBadArgument for an unknown one).
  kcCaliperRunParams(double smoothingSigma, int polarity);

  double smoothingSigma() const { return sigma_; }
  void smoothingSigma(double s);  // kcBadArgument unless 0 <= s <= 100
  keEdgePolarity polarity() const { return polarity_; }
  void polarity(keEdgePolarity p);
  // The most results one run returns (at least 1): candidates are refined, strongest lobe
  // first, until this many edges are accepted.
  int maxNumResults() const { return maxResults_; }
  void maxNumResults(int n);
  // The least |contrast| (grey levels) of an edge, asked of both the candidate's lobe and
  // the refined step; not negative.
  double contrastThreshold() const { return contrastThresh_; }
  void contrastThreshold(double t);

  bool operator==(const kcCaliperRunParams&) const = default;

 private:
  double sigma_ = 0.0;
  keEdgePolarity polarity_ = keEdgePolarity::eEither;
  int maxResults_ = 5;
  double contrastThresh_ = 0.0;
};

// Where and how densely a caliper samples the image.
class kcAffineSamplingParams {
 public:
  // nx samples across (at least 4: an edge needs a derivative sample on each side of its
  // peak), ny rows projected along (at least 1); kcBadArgument otherwise.
  kcAffineSamplingParams(const kcAffineRectangle& window, int nx, int ny,
                         keSamplingInterpolation interpolation = keSamplingInterpolation::eCellMean);
  // The same with the interpolation as its number (kcBadArgument for an unknown one).
  kcAffineSamplingParams(const kcAffineRectangle& window, int nx, int ny, int interpolation);

  const kcAffineRectangle& window() const { return window_; }
  // Moves or reshapes the window (the sample counts stay).
  void window(const kcAffineRectangle& w) { window_ = w; }
  int nx() const { return nx_; }
  int ny() const { return ny_; }
  keSamplingInterpolation interpolation() const { return interp_; }

 private:
  kcAffineRectangle window_;
  int nx_, ny_;
  keSamplingInterpolation interp_;
};

// One edge found by a caliper.
class kcCaliperEdge {
 public:
  kcCaliperEdge() = default;
  kcCaliperEdge(double position, double contrast) : position_(position), contrast_(contrast) {}
  // Signed distance along the window's x axis from its centre, in client units.
  double position() const { return position_; }
  // The signed grey-level step across the edge along +x: positive dark to light.
  double contrast() const { return contrast_; }
  bool operator==(const kcCaliperEdge&) const = default;

 private:
  double position_ = 0.0;
  double contrast_ = 0.0;
};

// One result: the edges it is made of (a single edge for every result of kfCaliperRun).
class kcCaliperResult {
 public:
  kcCaliperResult() = default;
  explicit kcCaliperResult(std::vector<kcCaliperEdge> edges) : edges_(std::move(edges)) {}
  const std::vector<kcCaliperEdge>& edges() const { return edges_; }

 private:
  friend struct kc_CaliperAccess;
  std::vector<kcCaliperEdge> edges_;
};

// An edge candidate or accepted edge of a run, in samples along the profile; extent: the
// half-width of an accepted edge's transition (internal to the caliper).
struct kc_CaliperLobe {
  double position, contrast, extent;
};

// The results of one caliper run and the window they were measured in. One set can be
// reused for many runs; each run replaces its contents.
class kcCaliperResultSet {
 public:
  const std::vector<kcCaliperResult>& results() const { return results_; }
  // The window of the last run.
  const kcAffineRectangle& window() const { return window_; }
  // The point (client coordinates) on the window's centre line at an edge position.
  kcVector<2> point(double position) const;
  void clear() {
    // The results are parked, not destroyed, so the next run reuses their storage.
    while (!results_.empty()) {
      spare_.push_back(std::move(results_.back()));
      results_.pop_back();
    }
  }

 private:
  friend struct kc_CaliperAccess;
  std::vector<kcCaliperResult> results_, spare_;
  kcAffineRectangle window_;
  // Scratch kept between runs, so a reused set runs without allocating.
  std::vector<double> profile_, deriv_, prefix_;
  std::vector<kc_CaliperLobe> lobes_, edges_;
  std::vector<int> order_;
};

// Runs a caliper. The results replace those in resultSet (cleared first, also when the
// run throws). Throws kcPel::UnboundWindow for an unbound image, kcBadArgument for a
// degenerate window or a non-linear client transform, kcPel::BadWindow when the window
// does not lie inside the image window, and kcTimeout::Expired when this thread's
// deadline has passed. The diagnostics arguments are accepted for interface symmetry;
// nothing is recorded.
void kfCaliperRun(const kcPelBuffer_const<std::uint8_t>& image, const kcAffineSamplingParams& sampling,
                  const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet,
                  kcDiagObject* diag = nullptr, std::uint32_t diagFlags = 0);

// What one caliper measurement came to (kf_CaliperMeasure).
enum class keCaliperOutcome : int {
  eMeasured = 0,          // the window was sampled; the results hold the edges found (none when
                          // no edge passed)
  eOutsideImage = 1,      // the window does not lie inside the image window: nothing sampled
  eDegenerateWindow = 2,  // the window has no area: nothing sampled
};

// kfCaliperRun for loops that move a window over an image, where a window that falls off
// the image (or collapses) is an expected outcome rather than an error: it leaves the
// result set empty and says so, where kfCaliperRun throws kcPel::BadWindow or
// kcBadArgument. Everything else is as kfCaliperRun: the same results, and the same
// exceptions for an unbound image, a singular or non-linear client transform and an expired
// deadline.
keCaliperOutcome kf_CaliperMeasure(const kcPelBuffer_const<std::uint8_t>& image,
                                   const kcAffineSamplingParams& sampling,
                                   const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet);

// The run behind both entries (internal to the caliper).
struct kc_CaliperAccess {
  static keCaliperOutcome run(const kcPelBuffer_const<std::uint8_t>& image,
                              const kcAffineSamplingParams& sampling, const kcCaliperRunParams& runParams,
                              kcCaliperResultSet& resultSet);
};
