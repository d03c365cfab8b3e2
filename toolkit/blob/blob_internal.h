// The stages of the blob analysis (internal to the blob tool) and the records they hand
// on: the runs of a segmented window and their components (blob_runs.cpp), clean-up and
// morphology (blob_cleanup.cpp), the coverage weights of soft segmentation
// (blob_coverage.cpp), the sums and the blobs (blob_measures.cpp), and the lane kernels
// under them (blob_kernels.cpp). blob_analysis.cpp runs them in order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "toolkit/blob/blob_data.h"

namespace kc_blob {

// A run of pels of one side in one row (window coordinates, x1 one past the last pel).
// Eight bytes: an image of noise holds a run for every two pels.
struct Seg {
  int x0;
  unsigned x1 : 31;
  unsigned cls : 1;  // 1 segmented side, 0 other side
};
static_assert(sizeof(Seg) == 8);

// The runs of every row: row r holds runs rowStart[r] .. rowStart[r + 1] - 1, which cover
// the row from left to right with alternating classes.
struct RunTable {
  int width = 0, height = 0;
  std::vector<Seg> segs;
  std::vector<int> rowStart;
  std::vector<int> comp;  // component of each run, numbered in raster order (the labelling's
                          // union-find links before that)
  int numComps = 0;
  int blocks = 0;
  std::vector<int> blockRun;  // see indexBlocks()

  // The row that holds run i.
  int rowOf(int i) const {
    return int(std::upper_bound(rowStart.begin(), rowStart.end(), i) - rowStart.begin()) - 1;
  }
  // Index of the run of row r that holds column x.
  int runAt(int x, int r) const {
    auto b = segs.begin() + rowStart[r], e = segs.begin() + rowStart[r + 1];
    auto it = std::upper_bound(b, e, x, [](int v, const Seg& s) { return v < s.x0; });
    return int(it - segs.begin()) - 1;
  }
  // The same from the block index (indexBlocks()): the run that holds the first column of
  // x's block of 64, then forward.
  int runNear(int x, int r) const {
    int k = blockRun[std::size_t(r) * blocks + (x >> 6)];
    while (segs[k].x1 <= x) ++k;
    return k;
  }
  // For every row and block of 64 columns, the run that holds the block's first column.
  void indexBlocks() {
    blocks = (width + 63) >> 6;
    blockRun.resize(std::size_t(height) * blocks);
    for (int r = 0; r < height; ++r) {
      int* out = blockRun.data() + std::size_t(r) * blocks;
      for (int i = rowStart[r], j = 0; i < rowStart[r + 1]; ++i)
        for (; j < blocks && 64 * j < segs[i].x1; ++j) out[j] = i;
    }
  }
};

struct CompInfo {
  int cls = 0;
  int pels = 0;
  bool border = false;
  int first = -1;  // first run (raster order)
  int firstRow = 0;
  int parent = -1;  // enclosing component, -1 for a top-level one
};

// The runs of the kept components (BlobMeasures::slot) in raster order: component c owns
// the runs blobRuns[runStart[c] .. runStart[c + 1] - 1] (indices into the run table); the
// others own none.
struct BlobRuns {
  std::vector<int> runStart, blobRuns;
  int numRuns(int c) const { return runStart[c + 1] - runStart[c]; }
};

// Walks the rows of one component's runs (in raster order, so the rows never decrease).
class RowCursor {
 public:
  RowCursor(const std::vector<int>& rowStart, int row) : rowStart_(rowStart), row_(row) {}
  // The row of run i (i not below the previous call's).
  int rowOf(int i) {
    while (rowStart_[row_ + 1] <= i) ++row_;
    return row_;
  }

 private:
  const std::vector<int>& rowStart_;
  int row_;
};

// Weighted sums of one blob, relative to the upper-left corner (rx, ry) of its first pel
// so that the central moments do not lose precision far from the origin.
struct Acc {
  double a = 0, su = 0, sv = 0, suu = 0, suv = 0, svv = 0;
  int rx = 0, ry = 0;

  // A run of n full pels in the row whose pel centres have v, centred at u = m: the exact
  // integrals over the pel squares.
  void addRun(double n, double m, double v) {
    a += n;
    su += n * m;
    sv += n * v;
    suu += n * (m * m + n * n / 12.0);
    suv += n * m * v;
    svv += n * (v * v + 1.0 / 12.0);
  }
  // One pel square of weight w centred at (u, v).
  void addPel(double w, double u, double v) {
    a += w;
    su += w * u;
    sv += w * v;
    suu += w * (u * u + 1.0 / 12.0);
    suv += w * u * v;
    svv += w * (v * v + 1.0 / 12.0);
  }
  // Adds sign times sums s taken about an origin that lies (dx, dy) from this one's.
  void addShifted(const Acc& s, double dx, double dy, double sign) {
    a += sign * s.a;
    su += sign * (s.su + dx * s.a);
    sv += sign * (s.sv + dy * s.a);
    suu += sign * (s.suu + 2.0 * dx * s.su + dx * dx * s.a);
    suv += sign * (s.suv + dx * s.sv + dy * s.su + dx * dy * s.a);
    svv += sign * (s.svv + 2.0 * dy * s.sv + dy * dy * s.a);
  }
};

// The axis-aligned box of the pel squares a blob's measures cover.
struct Box {
  int l = std::numeric_limits<int>::max(), t = std::numeric_limits<int>::max();
  int r = std::numeric_limits<int>::min(), b = std::numeric_limits<int>::min();
  void add(int x, int y) {
    l = std::min(l, x);
    r = std::max(r, x + 1);
    t = std::min(t, y);
    b = std::max(b, y + 1);
  }
};

// The analysis works on ranks: the grey value, turned round under invert (255 - grey, as
// grey ^ 0xFF), so that the weight of the segmented side never decreases with the rank.
// Morphology on ranks is then morphology on weights, and one table gives each rank its
// exact weight (for the sums), its quantised level (for the run-length image) and its side.
struct Tables {
  double weight[256];       // by rank: weight of the segmented side
  std::uint8_t level[256];  // by rank: weight quantised to 0 .. softness + 1
  int half = 256;           // smallest rank of the segmented side (weight >= 0.5)
  int zero = -1;            // largest rank of weight 0 (ranks above it on the other side are partial)
  int one = 256;            // smallest rank of weight 1 (ranks below it on the segmented side are partial)
};
void makeTables(const kcBlobParams& p, Tables& t);

// The ranks as the analysis reads them: the image's grey values turned round (flip 0xFF)
// under invert, read in place; or a working copy (flip 0) where morphology or the clean-up
// must change them.
struct RankView {
  const std::uint8_t* base = nullptr;
  std::ptrdiff_t stride = 0;
  std::uint8_t flip = 0;
  const std::uint8_t* row(int r) const { return base + std::ptrdiff_t(r) * stride; }
  int at(int x, int r) const { return row(r)[x] ^ flip; }
};

// Ranks a .. b (none when a > b).
struct RankRange {
  int a, b;
};

// The sums and boxes of the components that may be listed (kept): slot[c] is the index of
// component c's entries, or -1 when its area cannot reach the listing limit (see
// keptComponents()), and per entry the weighted sums, the pels of other blobs its measures
// cover (fringe), and its pel box (extent: left .. right - 1, first row .. bottom - 1).
struct BlobMeasures {
  std::vector<int> slot;
  std::vector<Acc> acc;
  std::vector<Box> fringe;
  struct Extent {
    int left, right, bottom;
  };
  std::vector<Extent> extent;
  std::vector<int> label, depth;  // working buffers of buildBlobs, by component
  Acc* sums(int c) { return slot[c] >= 0 ? &acc[slot[c]] : nullptr; }
};

// Whether a component may reach the area minArea, from what it is before it is measured:
// one of fewer than 9 pels takes no coverage weights and encloses no blob that does (that
// needs a 3 x 3 interior), so its area is at most its pels plus a part of each pel of its
// 8-ring, which holds at most 4 pels + 4 (each pel of a connected set adds at most 4 ring
// pels to those of its neighbour).
inline bool mayReachArea(int pels, double minArea) { return pels >= 9 || !(5.0 * pels + 4.0 < minArea); }

// ---- lane kernels (blob_kernels.cpp) ----

// The pixel kernels of the analysis, on one lanes type (toolkit/std/lanes.h): the
// library's analysis runs kFastKernels, its portable twin kPortableKernels.
struct Kernels {
  // Pels of a row as bits, 64 a word (bit i of word j is pel 64 j + i; bits past the row's
  // end are 0): out gets the pels whose rank (grey ^ flip) lies in lo .. lo + n - 1 (n 0 ..
  // 256, wrapping past 255).
  void (*rankBits)(const std::uint8_t* p, int w, std::uint8_t flip, int lo, int n, std::uint64_t* out);
  // The same for two rank ranges at once.
  void (*rankBits2)(const std::uint8_t* p, int w, std::uint8_t flip, const int (&lo)[2], const int (&n)[2],
                    std::uint64_t* const (&out)[2]);
  // For each of three rank ranges, the pels 0 .. n - 1 of a row whose ranks (p[x] ^ flip)
  // lie in it, as bits in out[k][0 .. words - 1] (words covering n). The row holds `room`
  // pels from p on: chunks of sixteen pels may read past n within them, and their bits past
  // n are set or not (the callers combine the masks with sets that are empty there).
  void (*rangeMasks)(const std::uint8_t* p, int n, int room, std::uint8_t flip, const RankRange (&rg)[3],
                     std::uint64_t* const (&out)[3], int words);
  // dst = the ranks of src (grey ^ flip); the same size.
  void (*copyRanks)(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                    std::uint8_t flip);
  // 3 x 3 grey erosion (minimum) or dilation (maximum) in place; pels outside the window
  // take no part.
  void (*morph3x3)(const kcPelBuffer<std::uint8_t>& img, bool erode);
};
extern const Kernels kFastKernels;
extern const Kernels kPortableKernels;

// ---- runs and labelling (blob_runs.cpp) ----

// The segmented side: ranks half .. 255 (0 .. 256 pels of rank).
inline int sideCount(int half) { return std::clamp(256 - half, 0, 256); }

// The analysis polls for an abort (kcAttention::check) every this many rows of a pass over
// the pels, and every kPollBlobs components of a pass over them: a row of the widest image
// or that many components take well under a millisecond.
inline constexpr int kPollRows = 16;
inline constexpr int kPollBlobs = 1024;

// The runs of one row from its class bits (bits past w ignored).
void appendRuns(const std::uint64_t* b, int w, std::vector<Seg>& segs);
// The number of runs appendRuns makes of the row.
std::int64_t countRuns(const std::uint64_t* b, int w);

// The one pass over the pels: the runs of the two classes in every row, found a word of
// class bits at a time; bits keeps the class bits of every row (words per row). With part
// non-null the same pass keeps the partial pels (ranks partLo .. partLo + partN - 1) of
// every row as bits in it.
void extractRuns(const Kernels& k, const RankView& rk, int w, int h, int half, RunTable& t,
                 std::vector<std::uint64_t>& bits, int partLo = 0, int partN = 0,
                 std::vector<std::uint64_t>* part = nullptr);

// The class bits of a whole window, row after row (words per row), for hard segmentation
// with morphology: the weights are 0 or 1, so morphology on them is morphology on bits.
struct BitPlane {
  int w = 0, h = 0, words = 0;
  std::vector<std::uint64_t> bits, tmp;
  std::uint64_t* row(int r) { return bits.data() + std::size_t(r) * words; }
  // The bits of the pels past the last column of a row.
  std::uint64_t tail() const { return (w & 63) ? ~std::uint64_t(0) << (w & 63) : 0; }

  void fill(const Kernels& k, const RankView& rk, int width, int height, int half);
  // 3 x 3 erosion or dilation of the segmented side; pels outside the window take no part
  // (as neighbours they count as of the segmented side for an erosion, of the other side
  // for a dilation).
  void morph(bool erode);
  void runs(RunTable& t);
};

// Union-find over the runs of adjacent rows, numbering the components in raster order.
void labelRuns(RunTable& t);
// Colour, size, border contact and parent of every component.
void componentInfo(const RunTable& t, std::vector<CompInfo>& info);
// The runs of each kept component (slot[c] >= 0) in raster order.
void groupRuns(const RunTable& t, const std::vector<int>& slot, BlobRuns& g);

// ---- clean-up and morphology (blob_cleanup.cpp) ----

// Merges small blobs into their surroundings (see blob_cleanup.cpp). Returns whether
// anything changed; then the runs are merged again, and the changed pels are written to
// the working copy of the ranks (base, stride) or to the bit plane, whichever is given.
bool cleanupSmall(RunTable& t, const std::vector<CompInfo>& info, int mode, int minPels, std::uint8_t* base,
                  std::ptrdiff_t stride, BitPlane* plane, std::vector<Seg>& merged);
// The morphology operations of the parameters, on the bit plane when one is given (hard
// segmentation), else on the working copy of the ranks.
void applyMorphology(const Kernels& k, const std::vector<int>& ops, BitPlane* plane,
                     const kcPelBuffer<std::uint8_t>& ranks);

// ---- coverage weights (blob_coverage.cpp) ----

// The working sets and sums of the coverage weights, kept between analyses.
struct CoverWork;
struct CoverWorkDeleter {
  void operator()(CoverWork* w) const;
};
using CoverWorkPtr = std::unique_ptr<CoverWork, CoverWorkDeleter>;
CoverWorkPtr makeCoverWork();

// Under soft segmentation, the enclosed blobs that can take coverage weights: their sums
// and their parents' are corrected near their outer edge (covered[c] set) and their
// measure boxes may take a fringe row or column. classBits, when given, are the class bits
// of the runs (words per row, as extractRuns keeps them): they let most blobs of a noisy
// image be turned down before their windows are built.
void coverBlobs(const Kernels& k, const RunTable& t, const std::vector<CompInfo>& info, const RankView& ranks,
                const BlobRuns& g, double bandWidth, bool invert, BlobMeasures& m, CoverWork& work,
                const std::uint64_t* classBits, std::vector<char>& covered);

// ---- sums and blobs (blob_measures.cpp) ----

// What the sums over the runs need of the segmentation.
struct SumSetup {
  const RankView* ranks;
  const Tables* tables;
  int partLo, partN;                       // the partial ranks (none when partN is 0)
  const std::vector<std::uint64_t>* part;  // their bits per row when kept by the runs pass, else null
  std::vector<std::uint64_t>* rowBits;     // a row of bits to find them in otherwise
};

// The sums of every kept blob over its runs at full weight, the partial pels of the edges
// that the coverage weights do not handle corrected by their band weights (their other
// part handed to a neighbouring blob of the other side), and the pel boxes.
void sumRuns(const Kernels& k, const RunTable& t, const std::vector<CompInfo>& info,
             const std::vector<char>& covered, const SumSetup& s, BlobMeasures& m);
// The run-length image of the levels from the runs: every pel the level of its side (the
// image when the ranks do not tell the sides: a bit plane's morphology, or a clean-up
// that changed runs but no ranks; the weights are 0 or 1 there).
void levelRunsFromSegs(const RunTable& t, int maxLevel, std::vector<kcRLEBuffer::Run>& out);

}  // namespace kc_blob
