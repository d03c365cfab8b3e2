// Blob parameters, blob measures and geometry, the scene view and the results.
#include <algorithm>
#include <cmath>
#include <limits>

#include "toolkit/blob/blob_data.h"

// ---- kcBlobParams ----

void kcBlobParams::setSegmentationHardThresh(int t, bool invert) {
  // The range check runs before any field is written, so a rejected threshold leaves the earlier
  // segmentation settings in place; a hard threshold is stored as lo_ and hi_ both equal to t with
  // no softness.
  if (t < 0 || t > 255) throw kcBadArgument("kcBlobParams: hard threshold outside 0..255");
  soft_ = false;
  lo_ = hi_ = t;
  softness_ = 0;
  invert_ = invert;
}

void kcBlobParams::setSegmentationSoftThresh(int lo, int hi, int softness, bool invert) {
  // All three checks run before any member changes, so one bad argument keeps the whole previous
  // soft setting.
  if (lo < 0 || lo > 255 || hi < 0 || hi > 255)
    throw kcBadArgument("kcBlobParams: soft threshold outside 0..255");
  if (softness < 0 || softness > 254) throw kcBadArgument("kcBlobParams: softness outside 0..254");
  // The bounds are accepted in either order: (200, 50) is stored as lo_ 50 and hi_ 200, so lo_
  // never exceeds hi_.
  if (lo > hi) std::swap(lo, hi);
  soft_ = true;
  lo_ = lo;
  hi_ = hi;
  softness_ = softness;
  invert_ = invert;
}

void kcBlobParams::connectivityCleanup(int mode) {
  // This is a range check, so any int from eCleanupNone to eCleanupBoth inclusive is accepted.
  if (mode < eCleanupNone || mode > eCleanupBoth)
    throw kcBadArgument("kcBlobParams: unknown connectivity clean-up mode");
  cleanup_ = mode;
}

void kcBlobParams::connectivityMinPels(int n) {
  if (n < 0) throw kcBadArgument("kcBlobParams: negative minimum pel count");
  minPels_ = n;
}

void kcBlobParams::morph(const std::vector<int>& ops) {
  // Every code is validated before morph_ is replaced, so a single bad code leaves the old list
  // intact; an empty vector passes and clears the list.
  for (int op : ops)
    if (op < eMorphDilate || op > eMorphClose) throw kcBadArgument("kcBlobParams: unknown morphology code");
  morph_ = ops;
}

void kcBlobParams::listMinArea(double area) {
  // Only NaN is rejected; negative and infinite areas are stored as given.
  if (std::isnan(area)) throw kcBadArgument("kcBlobParams: listMinArea is NaN");
  listMinArea_ = area;
}

// ---- kcBlob ----

double kcBlob::measure(int code) const {
  // Most measures return a stored field; eElongation, ePerimeter and the principal-box measures
  // are computed on demand, and ePerimeter builds the chain code on its first use. eNumHoles
  // reports the child count.
  switch (code) {
    case eColor:
      return color_;
    case eArea:
      return area_;
    case ePelCount:
      return pelCount_;
    case eNumHoles:
      return numChildren_;
    case eTouchesBorder:
      return border_ ? 1.0 : 0.0;
    case eCenterMassX:
      return com_.x();
    case eCenterMassY:
      return com_.y();
    case eMomentXX:
      return mxx_;
    case eMomentYY:
      return myy_;
    case eMomentXY:
      return mxy_;
    case eAngle:
      return angle_;
    case eElongation:
      return elongation();
    case eMomentMajor:
      return major_;
    case eMomentMinor:
      return minor_;
    case ePerimeter:
      return perimeter();
    case eEnclosed:
      return enclosed_ ? 1.0 : 0.0;
    case eHoleArea:
      return holeArea_;
    case eDepth:
      return depth_;
    case eBoundLeft:
      return measureBox_.x();
    case eBoundRight:
      return measureBox_.right();
    case eBoundTop:
      return measureBox_.y();
    case eBoundBottom:
      return measureBox_.bottom();
    case eBoundWidth:
      return measureBox_.width();
    case eBoundHeight:
      return measureBox_.height();
    case eAspectPrincipal:
      return aspectPrincipal(false);
    case ePrincipalLength:
      return boundingBoxPrincipal(false).width();
    case ePrincipalBreadth:
      return boundingBoxPrincipal(false).height();
    default:
      throw kcBadArgument("kcBlob: unknown measure code");
  }
}

kcVector<2> kcBlob::centerOfMass(bool client) const { return client ? data_->client->mapPoint(com_) : com_; }

double kcBlob::elongation() const {
  // Every pel square adds 1/12 to both moments, so minor_ stays well above zero.
  return std::sqrt(major_ / std::max(minor_, std::numeric_limits<double>::min()));
}

std::span<kcBlob* const> kcBlob::children() const {
  // The span points into vectors owned by data_, so it stays valid only while that shared data
  // lives.
  return {data_->children.data() + firstChild_, std::size_t(numChildren_)};
}

std::span<const kcBlobRun> kcBlob::runs() const {
  return {data_->runs.data() + firstRun_, std::size_t(numRuns_)};
}

// Extents of the pel squares along the turned axes e1 = (cos a, sin a), e2 = (-sin a,
// cos a), in image or client coordinates. A linear functional takes its extremes over a
// run's rectangle at its corners, so each run costs O(1).
void kcBlob::extents(bool client, kcRadian a, double& lo1, double& hi1, double& lo2, double& hi2) const {
  const kcVector<2> e1(cos(a), sin(a)), e2(-sin(a), cos(a));
  kcVector<2> u1 = e1, u2 = e2;
  double t1 = 0.0, t2 = 0.0;
  if (client) {
    // e . (M p + t) = (M^T e) . p + e . t
    const kcXform<2> x = data_->client->linearXform();
    const kcMatrix<2> mt = x.matrix().transpose();
    u1 = mt * e1;
    u2 = mt * e2;
    t1 = e1.dot(x.trans());
    t2 = e2.dot(x.trans());
  }
  // Starting at +inf and -inf lets the first run set both ends; a blob with no runs would return
  // lo above hi, giving a negative width in boundingBox.
  lo1 = lo2 = std::numeric_limits<double>::infinity();
  hi1 = hi2 = -std::numeric_limits<double>::infinity();
  auto range = [](const kcVector<2>& u, const kcBlobRun& r, double& lo, double& hi) {
    // A run covers the pel squares x0..x1 (x1 exclusive) and y..y+1, so its rectangle's corners
    // bound the functional. With u = (1, 0) and the run x0 3, x1 7, the range is 3..7, a width of
    // 4 that matches the pel count.
    const double xa = u.x() * r.x0, xb = u.x() * r.x1, ya = u.y() * r.y, yb = u.y() * (r.y + 1);
    lo = std::min(lo, std::min(xa, xb) + std::min(ya, yb));
    hi = std::max(hi, std::max(xa, xb) + std::max(ya, yb));
  };
  for (const kcBlobRun& r : runs()) {
    range(u1, r, lo1, hi1);
    range(u2, r, lo2, hi2);
  }
  // The translation term is the same for every point, so it is added once after the loop instead
  // of per run.
  lo1 += t1;
  hi1 += t1;
  lo2 += t2;
  hi2 += t2;
}

kcRect kcBlob::boundingBox(bool client, kcRadian a) const {
  double lo1, hi1, lo2, hi2;
  extents(client, a, lo1, hi1, lo2, hi2);
  return {lo1, lo2, hi1 - lo1, hi2 - lo2};
}

kcVector<2> kcBlob::center(bool client, kcRadian a) const {
  double lo1, hi1, lo2, hi2;
  extents(client, a, lo1, hi1, lo2, hi2);
  const double c1 = 0.5 * (lo1 + hi1), c2 = 0.5 * (lo2 + hi2);
  // The midpoint is found in the turned frame as (c1, c2), then mapped back to plain coordinates
  // through e1 and e2; at a = 0 this is simply the box centre.
  return kcVector<2>(cos(a), sin(a)) * c1 + kcVector<2>(-sin(a), cos(a)) * c2;
}

kcRect kcBlob::boundingBoxPrincipal(bool client) const {
  if (!client) {
    // The principal box in image coordinates is computed once and cached; the client version is
    // recomputed on every call.
    if (!havePrincipalBox_) {
      principalBox_ = boundingBox(false, angle());
      havePrincipalBox_ = true;
    }
    return principalBox_;
  }
  // The principal axis is mapped through the client's linear part, so the box follows the axis as
  // it appears in client coordinates, where a shear or an uneven scale can change its angle.
  const kcVector<2> d = data_->client->linearXform().mapVector({std::cos(angle_), std::sin(angle_)});
  return boundingBox(true, kcRadian(d.angle()));
}

double kcBlob::aspectPrincipal(bool client) const {
  const kcRect r = boundingBoxPrincipal(client);
  const double mx = std::max(r.width(), r.height()), mn = std::min(r.width(), r.height());
  // The shorter side is divided by the longer, so the result lies in 0..1; a 10 by 4 box gives
  // 0.4, and a box of zero size gives 0 instead of dividing by zero.
  return mx > 0.0 ? mn / mx : 0.0;
}

kcVector<2> kcBlob::chainStart() const {
  // The chain starts at the top-left corner of the first run; chainCode starts its walk at the
  // same vertex, heading right.
  const kcBlobRun& f = data_->runs[firstRun_];
  return {double(f.x0), double(f.y)};
}

// The chain ends with the eChainEnd marker, so its size minus one is the number of crack steps. A
// single pel gives steps 0, 2, 1, 3 and the marker, so its perimeter is 4.
int kcBlob::perimeter() const { return int(chainCode().size()) - 1; }

// Crack following on a mask of the blob's own pels with a one-pel margin. At each corner
// the walk looks at the two pels ahead, left and right of the direction (the blob lies on
// the right): right one outside -> turn right; both inside -> turn left; only the right
// one -> straight on. When only the left one is inside (the two touch at the corner), a
// segmented-side blob (8-connected) turns left to keep them together and a blob of the
// other side (4-connected) turns right.
const std::vector<std::uint8_t>& kcBlob::chainCode() const {
  // A computed chain always holds at least the end marker, so an empty chain_ means the walk has
  // not run yet.
  if (!chain_.empty()) return chain_;
  static constexpr int kDx[4] = {1, -1, 0, 0};
  static constexpr int kDy[4] = {0, 0, 1, -1};
  static constexpr int kLeft[4] = {3, 2, 0, 1};  // screen left turn, y down
  static constexpr int kRight[4] = {2, 3, 1, 0};
  // The one-pel margin lets in() read the pels on every side of the boundary without a bounds
  // check.
  const int bw = box_.width() + 2, bh = box_.height() + 2;
  std::vector<std::uint8_t> m(std::size_t(bw) * std::size_t(bh), 0);
  for (const kcBlobRun& r : runs()) {
    std::uint8_t* row = m.data() + std::size_t(r.y - box_.y() + 1) * bw + (r.x0 - box_.x() + 1);
    std::fill(row, row + (r.x1 - r.x0), std::uint8_t(1));
  }
  auto in = [&](int px, int py) { return m[std::size_t(py) * bw + px] != 0; };
  const kcBlobRun& f = data_->runs[firstRun_];
  const int sx = f.x0 - box_.x() + 1, sy = f.y - box_.y() + 1;
  // Colour 1 is the segmented side, which takes the 8-connected turn rule described above.
  const bool eight = color_ == 1;
  // Each pel has four sides, so a boundary walk cannot take more than 4 * pelCount steps; the
  // assert stops a walk that never returns to its start.
  const std::size_t limit = 4 * std::size_t(pelCount_) + 4;
  std::vector<std::uint8_t> code;
  int vx = sx, vy = sy, d = 0;
  do {
    code.push_back(static_cast<std::uint8_t>(d));
    vx += kDx[d];
    vy += kDy[d];
    const int l = kLeft[d], r = kRight[d];
    // Each pel is indexed by its top-left vertex, so the pel in the quarter pointed to by the
    // direction sum s sits at offset -1 when s is -1 and 0 otherwise; truncating division of (s -
    // 1) by 2 gives exactly that.
    const bool al = in(vx + (kDx[d] + kDx[l] - 1) / 2, vy + (kDy[d] + kDy[l] - 1) / 2);
    const bool ar = in(vx + (kDx[d] + kDx[r] - 1) / 2, vy + (kDy[d] + kDy[r] - 1) / 2);
    if (al && (ar || eight))
      d = l;
    else if (!ar)
      d = r;
    kstd_assert_(code.size() <= limit);
  } while (vx != sx || vy != sy || d != 0);
  code.push_back(eChainEnd);
  chain_ = std::move(code);
  return chain_;
}

kcPelBuffer<std::uint8_t> kcBlob::renderMask(int padding, std::uint8_t value) const {
  if (padding < 0) throw kcBadArgument("kcBlob::renderMask: negative padding");
  // The sizes are computed in 64 bits so that a large padding cannot overflow before the check
  // against kcPelMaxSide; only after that check are they narrowed to int.
  const std::int64_t w = std::int64_t(box_.width()) + 2 * std::int64_t(padding);
  const std::int64_t h = std::int64_t(box_.height()) + 2 * std::int64_t(padding);
  if (w > kcPelMaxSide || h > kcPelMaxSide) throw kcBadArgument("kcBlob::renderMask: padding too large");
  kcPelBuffer<std::uint8_t> out{static_cast<int>(w), static_cast<int>(h)};
  // The offset gives the buffer the image's pel coordinates, so pointToPel can take run
  // coordinates directly.
  out.offset(box_.x() - padding, box_.y() - padding);
  out.clientFromImageXformBase(data_->client);
  kfPelSet(out, std::uint8_t(0));
  for (const kcBlobRun& r : runs()) {
    std::uint8_t* p = out.pointToPel(r.x0, r.y);
    std::fill(p, p + (r.x1 - r.x0), value);
  }
  return out;
}

// ---- kcBlobSceneDescription ----

void kcBlobSceneDescription::setFilter(int measure, double lo, double hi, bool exclude) {
  if (measure < 0 || measure >= kcBlob::eNumMeasures) throw kcBadArgument("setFilter: unknown measure code");
  // Each call adds one more filter, and passes() requires every filter to hold.
  filters_.push_back({measure, lo, hi, exclude});
}

void kcBlobSceneDescription::clearFilters() { filters_.clear(); }

void kcBlobSceneDescription::setSort(int measure, int order) {
  if (measure < 0 || measure >= kcBlob::eNumMeasures) throw kcBadArgument("setSort: unknown measure code");
  if (order != eAscending && order != eDescending) throw kcBadArgument("setSort: unknown sort order");
  sortMeasure_ = measure;
  sortOrder_ = order;
}

void kcBlobSceneDescription::disableSort() { sortMeasure_ = -1; }

bool kcBlobSceneDescription::passes(const kcBlob& b) const {
  for (const Filter& f : filters_) {
    const double v = b.measure(f.measure);
    const bool inside = v >= f.lo && v <= f.hi;
    // A keep filter rejects values outside lo..hi, and an exclude filter rejects values inside it.
    // For lo 10, hi 20, keep: v = 25 makes inside false, which equals exclude, so the blob is
    // dropped. The bounds are inclusive, and a NaN measure always counts as outside.
    if (inside == f.exclude) return false;
  }
  return true;
}

std::vector<kcBlob*> kcBlobSceneDescription::allBlobs(bool filtered) const {
  std::vector<kcBlob*> out;
  if (!data_) return out;
  // The blobs live in shared data, and the const_cast lets this const method hand out pointers
  // that callers can change.
  auto& blobs = const_cast<std::vector<kcBlob>&>(data_->blobs);
  out.reserve(blobs.size());
  for (kcBlob& b : blobs)
    if (!filtered || passes(b)) out.push_back(&b);
  // Only the filtered list is sorted; the unfiltered list keeps storage order. Each key is
  // computed once, and stable_sort keeps the storage order among blobs with equal keys.
  if (filtered && sortMeasure_ >= 0) {
    std::vector<std::pair<double, kcBlob*>> keyed;
    keyed.reserve(out.size());
    for (kcBlob* b : out) keyed.emplace_back(b->measure(sortMeasure_), b);
    if (sortOrder_ == eAscending)
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    else
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
  }
  return out;
}

int kcBlobSceneDescription::numBlobs() const { return data_ ? int(data_->blobs.size()) : 0; }

kcPelBuffer<std::uint8_t> kcBlobSceneDescription::makeImage(bool filtered, std::uint8_t background) const {
  // Without data or with a null window, the result is an empty buffer.
  if (!data_ || data_->window.isNull()) return {};
  const kcPelRect& win = data_->window;
  kcPelBuffer<std::uint8_t> out(win.width(), win.height());
  out.offset(win.x(), win.y());
  out.clientFromImageXformBase(data_->client);
  kfPelSet(out, background);
  // Every listed blob is written as 1, whatever its colour, over the background value.
  for (const kcBlob* b : allBlobs(filtered))
    for (const kcBlobRun& r : b->runs()) {
      std::uint8_t* p = out.pointToPel(r.x0, r.y);
      std::fill(p, p + (r.x1 - r.x0), std::uint8_t(1));
    }
  return out;
}

kcPelRect kcBlobSceneDescription::window() const { return data_ ? data_->window : kcPelRect(); }

kcPtrHandle<kc2XformBase> kcBlobSceneDescription::clientFromImageXformBase() const {
  // Without data, each call returns a newly made default kc2XformLinear.
  return data_ ? data_->client : kcPtrHandle<kc2XformBase>(new kc2XformLinear());
}

kcXform<2> kcBlobSceneDescription::clientFromImageXform() const {
  return data_ ? data_->client->linearXform() : kcXform<2>();
}

// ---- kcBlobResults ----

kcBlobResults::kcBlobResults() = default;
kcBlobResults::~kcBlobResults() = default;
kcBlobResults::kcBlobResults(kcBlobResults&&) = default;
kcBlobResults& kcBlobResults::operator=(kcBlobResults&&) = default;

int kcBlobResults::numBlobs() const { return scene_.numBlobs(); }

kcBlob* kcBlobResults::blob(int label) const {
  // The label is an index into the blob vector, so anything outside 0..size-1 throws instead of
  // reading out of range.
  if (!data_ || label < 0 || label >= int(data_->blobs.size()))
    throw kcBadArgument("kcBlobResults::blob: no such label");
  return &data_->blobs[label];
}

kcRLEBuffer kcBlobResults::takeRLE() {
  // Assigning a fresh buffer after the move leaves rle_ as a defined empty buffer, not a
  // moved-from one.
  kcRLEBuffer out = std::move(rle_);
  rle_ = kcRLEBuffer();
  return out;
}

void kcBlobResults::reset() {
  // All four parts are cleared together, so no scene, RLE or scratch data outlives a reset.
  data_.reset();
  scratch_.reset();
  scene_ = kcBlobSceneDescription();
  rle_ = kcRLEBuffer();
}
