#include "toolkit/clp/caliper.h"

#include <algorithm>
#include <cmath>

#include "toolkit/std/timeout.h"

// ---- parameters ----

kcCaliperRunParams::kcCaliperRunParams(double smoothingSigma, keEdgePolarity polarity) {
  this->smoothingSigma(smoothingSigma);
  this->polarity(polarity);
}

kcCaliperRunParams::kcCaliperRunParams(double smoothingSigma, int polarity)
    : kcCaliperRunParams(smoothingSigma, keEdgePolarity(polarity)) {}

void kcCaliperRunParams::smoothingSigma(double s) {
  if (!(s >= 0.0 && s <= 100.0))
    throw kcBadArgument("kcCaliperRunParams: smoothing sigma must lie in [0, 100]");
  sigma_ = s;
}

void kcCaliperRunParams::polarity(keEdgePolarity p) {
  if (p != keEdgePolarity::eDarkToLight && p != keEdgePolarity::eLightToDark &&
      p != keEdgePolarity::eEither)
    throw kcBadArgument("kcCaliperRunParams: unknown edge polarity " + std::to_string(int(p)));
  polarity_ = p;
}

void kcCaliperRunParams::maxNumResults(int n) {
  if (n < 1) throw kcBadArgument("kcCaliperRunParams: maxNumResults must be at least 1");
  maxResults_ = n;
}

void kcCaliperRunParams::contrastThreshold(double t) {
  if (!(t >= 0.0 && std::isfinite(t)))
    throw kcBadArgument("kcCaliperRunParams: contrast threshold must be finite and not negative");
  contrastThresh_ = t;
}

kcAffineSamplingParams::kcAffineSamplingParams(const kcAffineRectangle& window, int nx, int ny,
                                               keSamplingInterpolation interpolation)
    : window_(window), nx_(nx), ny_(ny), interp_(interpolation) {
  if (nx < 4 || ny < 1 || nx > kcPelMaxSide || ny > kcPelMaxSide)
    throw kcBadArgument("kcAffineSamplingParams: need 4 to 65536 samples across and 1 to 65536 along");
  if (interpolation != keSamplingInterpolation::eNearest &&
      interpolation != keSamplingInterpolation::eBilinear &&
      interpolation != keSamplingInterpolation::eCellMean)
    throw kcBadArgument("kcAffineSamplingParams: unknown interpolation " +
                        std::to_string(int(interpolation)));
}

kcAffineSamplingParams::kcAffineSamplingParams(const kcAffineRectangle& window, int nx, int ny,
                                               int interpolation)
    : kcAffineSamplingParams(window, nx, ny, keSamplingInterpolation(interpolation)) {}

kcVector<2> kcCaliperResultSet::point(double position) const {
  double len = window_.xLength();
  double u = len > 0.0 ? position / len + 0.5 : 0.5;
  return window_.xform().mapPoint({u, 0.5});
}

// ---- sampling ----

namespace {

// Reads the window of an 8-bit image at real positions given relative to the window's
// upper-left pixel centre (so (0, 0) is the centre of the first pixel). Pixels beyond
// the window repeat the border pixel: the caller keeps sample points inside the window,
// and only the interpolation footprint may reach half a pixel or more past it.
class cPelReader {
 public:
  explicit cPelReader(const kcPelBuffer_const<std::uint8_t>& img)
      : base_(img.rowPointer(0)), stride_(img.rowUpdate()), w_(img.width()), h_(img.height()) {}

  double nearest(double u, double v) const {
    int i = std::clamp(int(std::floor(u + 0.5)), 0, w_ - 1);
    int j = std::clamp(int(std::floor(v + 0.5)), 0, h_ - 1);
    return base_[j * stride_ + i];
  }

  double bilinear(double u, double v) const {
    double fu = std::floor(u), fv = std::floor(v);
    double a = u - fu, b = v - fv;
    int i0 = int(fu), j0 = int(fv);
    int i1 = std::clamp(i0 + 1, 0, w_ - 1), j1 = std::clamp(j0 + 1, 0, h_ - 1);
    i0 = std::clamp(i0, 0, w_ - 1);
    j0 = std::clamp(j0, 0, h_ - 1);
    const std::uint8_t* r0 = base_ + j0 * stride_;
    const std::uint8_t* r1 = base_ + j1 * stride_;
    double top = r0[i0] + a * (r0[i1] - r0[i0]);
    double bot = r1[i0] + a * (r1[i1] - r1[i0]);
    return top + b * (bot - top);
  }

 private:
  const std::uint8_t* base_;
  std::ptrdiff_t stride_;
  int w_, h_;
};

// Fills profile[k] with the mean of the ny samples of column k.
void fSampleProjection(const kcPelBuffer_const<std::uint8_t>& img, const kcXform<2>& pelFromUnit,
                       int nx, int ny, keSamplingInterpolation interp, std::vector<double>& profile) {
  cPelReader rd(img);
  // Positions relative to the window's first pixel centre.
  const kcVector<2> origin = pelFromUnit.trans() - kcVector<2>(img.offsetX() + 0.5, img.offsetY() + 0.5);
  const kcVector<2> dx = pelFromUnit.mapVector({1.0 / nx, 0.0});  // one cell across
  const kcVector<2> dy = pelFromUnit.mapVector({0.0, 1.0 / ny});  // one cell along
  profile.assign(std::size_t(nx), 0.0);
  if (interp == keSamplingInterpolation::eCellMean) {
    // About 2 sub-samples per pixel of cell extent, 2 to 16 each way: enough to remove the
    // bias of point sampling on tilted sharp edges (the caliper tests hold it to 0.02 px).
    const int sx = std::clamp(int(std::ceil(2.0 * dx.length())), 2, 16);
    const int sy = std::clamp(int(std::ceil(2.0 * dy.length())), 2, 16);
    const kcVector<2> ddx = dx / sx, ddy = dy / sy;
    const kcVector<2> first = origin + ddx * 0.5 + ddy * 0.5;
    const double norm = 1.0 / (double(sx) * sy);
    for (int r = 0; r < ny; ++r) {
      for (int k = 0; k < nx; ++k) {
        const kcVector<2> cell = first + dy * double(r) + dx * double(k);
        double sum = 0.0;
        for (int b = 0; b < sy; ++b) {
          const kcVector<2> line = cell + ddy * double(b);
          for (int a = 0; a < sx; ++a) {
            const kcVector<2> q = line + ddx * double(a);
            sum += rd.bilinear(q.x(), q.y());
          }
        }
        profile[std::size_t(k)] += sum * norm;
      }
    }
  } else {
    const kcVector<2> first = origin + dx * 0.5 + dy * 0.5;  // centre of cell (0, 0)
    const bool nearest = interp == keSamplingInterpolation::eNearest;
    for (int r = 0; r < ny; ++r) {
      const kcVector<2> rowStart = first + dy * double(r);
      for (int k = 0; k < nx; ++k) {
        const kcVector<2> q = rowStart + dx * double(k);
        profile[std::size_t(k)] += nearest ? rd.nearest(q.x(), q.y()) : rd.bilinear(q.x(), q.y());
      }
    }
  }
  if (ny > 1)
    for (double& v : profile) v /= ny;
}

// Gaussian smoothing of a profile in place; the ends repeat the end samples.
void fSmooth(std::vector<double>& p, double sigma, std::vector<double>& scratch) {
  int n = int(p.size());
  int rad = int(std::ceil(3.0 * sigma));
  if (rad < 1 || n < 2) return;
  std::vector<double> kern(std::size_t(rad) + 1);
  double sum = 0.0;
  for (int i = 0; i <= rad; ++i) {
    kern[std::size_t(i)] = std::exp(-0.5 * (i * i) / (sigma * sigma));
    sum += i == 0 ? kern[0] : 2.0 * kern[std::size_t(i)];
  }
  for (double& k : kern) k /= sum;
  scratch.assign(p.begin(), p.end());
  for (int k = 0; k < n; ++k) {
    double s = kern[0] * scratch[std::size_t(k)];
    for (int i = 1; i <= rad; ++i)
      s += kern[std::size_t(i)] * (scratch[std::size_t(std::clamp(k - i, 0, n - 1))] +
                                   scratch[std::size_t(std::clamp(k + i, 0, n - 1))]);
    p[std::size_t(k)] = s;
  }
}

struct cCandidate {
  double position;  // in samples: sample k's centre sits at k + 0.5
  double contrast;
};

}  // namespace

// ---- the run ----

void kfCaliperRun(const kcPelBuffer_const<std::uint8_t>& image, const kcAffineSamplingParams& sampling,
                  const kcCaliperRunParams& runParams, kcCaliperResultSet& resultSet,
                  kcDiagObject* /*diag*/, std::uint32_t /*diagFlags*/) {
  resultSet.results_.clear();
  resultSet.window_ = sampling.window();
  kcTimeout::check();
  if (!image.isBound()) throw kcPel::UnboundWindow();
  const kcAffineRectangle& window = sampling.window();
  if (window.degen()) throw kcBadArgument("kfCaliperRun: degenerate caliper window");
  kcXform<2> clientFromImage = image.clientFromImageXform();
  if (clientFromImage.isSingular()) throw kcBadArgument("kfCaliperRun: singular client transform");
  kcXform<2> pelFromUnit = clientFromImage.inverse() * window.xform();

  // The whole window must lie inside the image window (a hair of rounding allowed), so
  // every sample point has real pixels under it.
  {
    const double l = image.offsetX(), t = image.offsetY();
    const double r = l + image.width(), b = t + image.height();
    const double tol = 1e-9 * (1.0 + std::max(std::fabs(r), std::fabs(b)));
    const kcVector<2> corners[4] = {pelFromUnit.mapPoint({0, 0}), pelFromUnit.mapPoint({1, 0}),
                                    pelFromUnit.mapPoint({0, 1}), pelFromUnit.mapPoint({1, 1})};
    for (const kcVector<2>& c : corners)
      if (!c.isFinite() || c.x() < l - tol || c.x() > r + tol || c.y() < t - tol || c.y() > b + tol)
        throw kcPel::BadWindow("kfCaliperRun: the caliper window is not inside the image");
  }

  const int nx = sampling.nx();
  std::vector<double>& p = resultSet.profile_;
  std::vector<double>& d = resultSet.deriv_;
  fSampleProjection(image, pelFromUnit, nx, sampling.ny(), sampling.interpolation(), p);
  if (runParams.smoothingSigma() > 0.0) fSmooth(p, runParams.smoothingSigma(), d);

  // d[k] = p[k + 1] - p[k] is the derivative at the boundary between samples k and k + 1,
  // sample position k + 1.
  const int nd = nx - 1;
  d.resize(std::size_t(nd));
  for (int k = 0; k < nd; ++k) d[std::size_t(k)] = p[std::size_t(k) + 1] - p[std::size_t(k)];

  // Edges: interior extrema of the derivative. Each peak owns the lobe around it in which
  // |d| keeps its sign and never rises again going outward; the lobe's sum is the
  // grey-level step (the contrast) and its first moment is the sub-pixel position.
  // The moment equals the step's centre for any blur that is symmetric about the edge,
  // and on pixel-integrated (anti-aliased) samples it is exact, where a parabola through
  // the three top samples is pulled towards the nearest pixel boundary by up to 0.15 px.
  const keEdgePolarity pol = runParams.polarity();
  const double thresh = runParams.contrastThreshold();
  std::vector<cCandidate> cands;
  for (int k = 1; k + 1 < nd; ++k) {
    const double dk = d[std::size_t(k)];
    if (dk == 0.0) continue;
    const double sg = dk > 0.0 ? 1.0 : -1.0;
    if (pol == keEdgePolarity::eDarkToLight && sg < 0.0) continue;
    if (pol == keEdgePolarity::eLightToDark && sg > 0.0) continue;
    const double a = sg * dk;
    // A plateau counts once, at its last sample.
    if (!(a >= sg * d[std::size_t(k) - 1] && a > sg * d[std::size_t(k) + 1])) continue;
    int lo = k, hi = k;
    while (lo > 0) {
      double v = sg * d[std::size_t(lo) - 1];
      if (!(v > 0.0 && v <= sg * d[std::size_t(lo)])) break;
      --lo;
    }
    while (hi + 1 < nd) {
      double v = sg * d[std::size_t(hi) + 1];
      if (!(v > 0.0 && v <= sg * d[std::size_t(hi)])) break;
      ++hi;
    }
    double sum = 0.0, moment = 0.0;
    for (int i = lo; i <= hi; ++i) {
      sum += d[std::size_t(i)];
      moment += d[std::size_t(i)] * (i + 1);
    }
    if (std::fabs(sum) < thresh || sum == 0.0) continue;
    cands.push_back({moment / sum, sum});
  }
  std::sort(cands.begin(), cands.end(), [](const cCandidate& x, const cCandidate& y) {
    double ax = std::fabs(x.contrast), ay = std::fabs(y.contrast);
    return ax != ay ? ax > ay : x.position < y.position;
  });
  if (int(cands.size()) > runParams.maxNumResults()) cands.resize(std::size_t(runParams.maxNumResults()));

  const double len = window.xLength();
  resultSet.results_.reserve(cands.size());
  for (const cCandidate& c : cands) {
    double u = c.position / nx;  // unit window coordinate
    resultSet.results_.emplace_back(std::vector<kcCaliperEdge>{kcCaliperEdge((u - 0.5) * len, c.contrast)});
  }
}
