// The X-junction fit against exact truth: rendered boards (pose, tilt, distortion, blur, noise,
// lighting, JPEG), junctions drawn from the exact blurred model, the Cramer-Rao bound, and
// the places that must give no fit.
#include "toolkit/clft/xjunction.h"

#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "render/render.h"
#include "toolkit/clft/xjunction_pass.h"
#include "toolkit/diag/export/imageio.h"
#include "toolkit/std/exception.h"

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

kcVector<2> fRotate(const kcVector<2>& v, double rad) {
  return {std::cos(rad) * v.x() - std::sin(rad) * v.y(), std::sin(rad) * v.x() + std::cos(rad) * v.y()};
}

void fAppend(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<unsigned char>*>(context);
  out->insert(out->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

// The image after a JPEG round trip at the given quality.
kcPelBuffer<unsigned char> fJpeg(const kcPelBuffer<unsigned char>& img, int quality) {
  std::vector<unsigned char> packed(std::size_t(img.width()) * img.height()), bytes;
  for (int j = 0; j < img.height(); ++j)
    for (int i = 0; i < img.width(); ++i) packed[std::size_t(j) * img.width() + i] = img.pel(i, j);
  stbi_write_jpg_to_func(fAppend, &bytes, img.width(), img.height(), 1, packed.data(), quality);
  return kfDecodeImageGrey(bytes.data(), bytes.size());
}

// Errors of a set of fits against the truth.
struct Stats {
  int expected = 0, fitted = 0;
  double sumErr2 = 0, sumNorm = 0, sumBound2 = 0, maxError = 0;
  int bounds = 0;
  void add(const kc_XJunctionFit& f, const kcVector<2>& truth) {
    ++fitted;
    const kcVector<2> d = f.position - truth;
    sumErr2 += d.lengthSq();
    maxError = std::max(maxError, d.length());
    const double det = f.covXX * f.covYY - f.covXY * f.covXY;
    sumNorm += (f.covYY * d.x() * d.x() - 2 * f.covXY * d.x() * d.y() + f.covXX * d.y() * d.y()) / det;
  }
  void addBound(const kc_XJunctionModel& m, double noise, double radius) {
    const double b = kf_XJunctionBound(m, std::sqrt(noise * noise + 1.0 / 12.0), radius).rms();
    sumBound2 += b * b;
    ++bounds;
  }
  // The fit with every pixel through the kernel against the one that sums the flat pixels
  // as moments: verdicts that differ, and the largest move of the position in its own
  // standard deviations (largest eigenvalue of the covariance).
  int wholeDiscDisagree = 0;
  double wholeDiscShift = 0;
  void compareWholeDisc(bool ok, const kc_XJunctionFit& f, bool okWhole, const kc_XJunctionFit& w) {
    if (ok != okWhole) ++wholeDiscDisagree;
    if (!ok || !okWhole) return;
    const double tr = f.covXX + f.covYY, det = f.covXX * f.covYY - f.covXY * f.covXY;
    const double sigma = std::sqrt(0.5 * tr + std::sqrt(std::max(0.25 * tr * tr - det, 0.0)));
    wholeDiscShift = std::max(wholeDiscShift, (f.position - w.position).length() / sigma);
  }
  double rms() const { return std::sqrt(sumErr2 / fitted); }
  // RMS of the errors normalised by the fit's own covariance (1 when it is honest).
  double normRms() const { return std::sqrt(sumNorm / (2.0 * fitted)); }
  double bound() const { return std::sqrt(sumBound2 / bounds); }
};

// ---- junctions drawn from the exact model ----

// The fit's efficiency on its own model: junctions rendered pixel by pixel from the exactly
// area-integrated blurred pattern (random position, edge angles, up to 35 degrees off
// orthogonal), Gaussian noise, 8-bit rounding. The RMS error must sit at the Cramer-Rao
// bound and the covariance must predict it; a bound that forgot a nuisance parameter, a
// slip in the pattern's derivatives or a fit that stops early all show up here.
TEST(XJunctionFit, ReachesTheBoundOnItsModel) {
  struct Case {
    double blur, noise, radius, skewDeg;
  };
  const Case cases[] = {{1.0, 4, 10, 0}, {0.8, 2, 7, 20}, {1.5, 8, 15, 35}, {1.2, 5, 5, 10}};
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    std::mt19937 rng(unsigned(ci) + 11);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    std::normal_distribution<double> gauss(0.0, c.noise);
    Stats s;
    const int size = int(2.8 * c.radius) + 10;
    for (int geo = 0; geo < 12; ++geo) {
      kc_XJunctionModel m;
      m.position = kcVector<2>(0.5 * size + uni(rng), 0.5 * size + uni(rng));
      const double a = std::numbers::pi * uni(rng), skew = c.skewDeg * kDeg * uni(rng);
      m.edgeA = kcVector<2>::polar(1.0, a);
      m.edgeB = kcVector<2>::polar(1.0, a + std::numbers::pi / 2 + skew);
      m.levelDark = 40 + 10 * uni(rng);
      m.levelLight = 210 + 10 * uni(rng);
      m.blur = c.blur;
      std::vector<double> clean(std::size_t(size) * size);
      for (int j = 0; j < size; ++j)
        for (int i = 0; i < size; ++i) clean[std::size_t(j) * size + i] = kf_XJunctionPixel(m, i, j);
      s.addBound(m, c.noise, c.radius);
      for (int draw = 0; draw < 25; ++draw) {
        kcPelBuffer<unsigned char> img(size, size);
        for (int j = 0; j < size; ++j)
          for (int i = 0; i < size; ++i)
            img.pel(i, j,
                    static_cast<unsigned char>(
                        std::clamp(clean[std::size_t(j) * size + i] + gauss(rng), 0.0, 255.0) + 0.5));
        kc_XJunctionSeed sd{m.position + kcVector<2>::polar(0.3 * c.radius, std::numbers::pi * uni(rng)),
                            fRotate(m.edgeA, 6 * kDeg * uni(rng)), fRotate(m.edgeB, 6 * kDeg * uni(rng)),
                            c.radius};
        ++s.expected;
        kc_XJunctionFit f;
        if (kf_FitXJunction(img, sd, f)) s.add(f, m.position);
      }
    }
    SCOPED_TRACE(testing::Message() << "case " << ci << ": blur " << c.blur << ", noise " << c.noise
                                    << ", radius " << c.radius << ", skew " << c.skewDeg << "; RMS "
                                    << s.rms() << ", bound " << s.bound() << ", normalised " << s.normRms());
    EXPECT_EQ(s.fitted, s.expected);
    EXPECT_LT(s.rms(), 1.15 * s.bound());
    EXPECT_GT(s.rms(), 0.85 * s.bound());
    EXPECT_NEAR(s.normRms(), 1.0, 0.15);
  }
}

// The model's pixels are the renderer's where the renderer is exact: an area-integrated
// edge blurred by a Gaussian wide enough that sampling it after the integration changes
// nothing. Ties the bound's geometry (pixel convention, which side is dark, the skewed
// pattern) to the test images.
TEST(XJunctionModel, MatchesTheRenderer) {
  for (double tilt : {0.0, 50.0}) {
    kcCheckerOptions o;
    o.width = 200;
    o.height = 200;
    o.cols = o.rows = 6;
    o.tileX = o.tileY = 10;
    o.pose.scale = 3.0;
    o.pose.rotationDeg = 23;
    o.pose.tiltXDeg = tilt;
    o.pose.focal = tilt != 0 ? 600 : 0;
    o.degrade.blurSigma = 2.0;
    kcCheckerTruth t;
    kcPelBuffer<double> grey;
    kfRenderChecker(o, &t, &grey);
    const kcVertexTruth& v = t.vertices[2 * 5 + 2];
    kc_XJunctionModel m;
    m.position = v.image;
    m.edgeA = t.camera.plateToImage(v.plate + kcVector<2>(10, 0)) - v.image;
    m.edgeB = t.camera.plateToImage(v.plate + kcVector<2>(0, 10)) - v.image;
    // Tile (2, 2) lies down-right of vertex (1, 1) on the plate and is dark.
    const kcVector<2> inside = t.camera.plateToImage(v.plate + kcVector<2>(5, 5)) - v.image;
    if ((m.edgeA.cross(inside) > 0) != (m.edgeB.cross(inside) > 0)) m.edgeB = -m.edgeB;
    m.levelDark = o.darkLevel;
    m.levelLight = o.lightLevel;
    m.blur = o.degrade.blurSigma;
    double worst = 0;
    for (int j = int(v.image.y()) - 6; j <= int(v.image.y()) + 6; ++j)
      for (int i = int(v.image.x()) - 6; i <= int(v.image.x()) + 6; ++i)
        worst = std::max(worst, std::fabs(grey.pel(i, j) - kf_XJunctionPixel(m, i, j)));
    EXPECT_LT(worst, 0.3) << "tilt " << tilt;
  }
}

TEST(XJunctionBound, RefusesModelsItCannotBound) {
  kc_XJunctionModel m;
  m.position = kcVector<2>(10, 10);
  EXPECT_GT(kf_XJunctionBound(m, 2.0, 8.0).rms(), 0.0);
  kc_XJunctionModel sharp = m;
  sharp.blur = 0.1;
  kc_XJunctionModel parallel = m;
  parallel.edgeB = parallel.edgeA;
  EXPECT_THROW(kf_XJunctionBound(sharp, 2.0, 8.0), kcBadArgument);
  EXPECT_THROW(kf_XJunctionBound(parallel, 2.0, 8.0), kcBadArgument);
  EXPECT_THROW(kf_XJunctionBound(m, 0.0, 8.0), kcBadArgument);
  EXPECT_THROW(kf_XJunctionBound(m, 2.0, 1.0), kcBadArgument);
}

// ---- rendered boards ----

// One rendered condition: boards of square tiles under the given pose and degradations;
// every inner vertex whose window lies in the image is fitted from a seed a quarter of the
// neighbour distance off the truth, with edge directions up to 8 degrees off.
struct BoardCase {
  const char* name;
  double tile, blur, noise;
  double rotation = 25, tilt = 0, k1 = 0;
  double gradient = 0;  // illumination: the right border this much brighter than the left
  double maxRatio = 0;  // asserted RMS error / bound (0: no bound; maxError instead)
  double maxError = 0;  // asserted RMS error (px)
  double dark = 30, light = 220;
  int jpeg = 0;  // JPEG quality (0: none)
  double seedError = 0.25;
  int images = 2;
  bool honest = true;  // the covariance must predict the errors (white noise, no model bias)
  bool bend = false;   // the seeds carry the lines' curvature at the vertex
};

Stats fMeasureBoards(const BoardCase& c, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  Stats s;
  for (int img = 0; img < c.images; ++img) {
    kcCheckerOptions o;
    o.cols = std::clamp(int(320 / c.tile), 4, 14);
    o.rows = std::clamp(int(240 / c.tile), 4, 11);
    o.width = int((o.cols + 1.5) * c.tile);
    o.height = int((o.rows + 1.5) * c.tile * (c.tilt != 0 ? 1.3 : 1.0));
    o.tileX = o.tileY = 10.0;
    o.pose.scale = c.tile / 10.0;
    o.pose.rotationDeg = c.rotation + 17.3 * img;
    o.pose.centre = kcVector<2>(0.5 * o.width + 0.37 * img, 0.5 * o.height + 0.61 * img);
    if (c.tilt != 0) {
      o.pose.tiltXDeg = c.tilt;
      o.pose.focal = 2.0 * o.width;
    }
    o.pose.k1 = c.k1;
    o.darkLevel = c.dark;
    o.lightLevel = c.light;
    o.degrade.blurSigma = c.blur;
    o.degrade.noiseSigma = c.noise;
    o.degrade.gradient = kcVector<2>(c.gradient, 0.5 * c.gradient);
    o.degrade.seed = seed * 7919u + img;
    kcCheckerTruth t;
    kcPelBuffer<unsigned char> image = kfRenderChecker(o, &t);
    if (c.jpeg > 0) image = fJpeg(image, c.jpeg);
    int boundsHere = 0;
    for (const kcVertexTruth& v : t.vertices) {
      if (!v.inside) continue;
      // Edge directions and the neighbour distance from the plate points a tile away.
      kcVector<2> nb[4];
      const kcVector<2> off[4] = {{10, 0}, {-10, 0}, {0, 10}, {0, -10}};
      double dmin = std::numeric_limits<double>::infinity();
      for (int k = 0; k < 4; ++k) {
        nb[k] = t.camera.plateToImage(v.plate + off[k]);
        dmin = std::min(dmin, (nb[k] - v.image).length());
      }
      const kcVector<2> ea = (nb[0] - nb[1]).unit(), eb = (nb[2] - nb[3]).unit();
      kc_XJunctionSeed sd;
      sd.radius = 0.5 * dmin;
      sd.position = v.image + kcVector<2>::polar(c.seedError * dmin, std::numbers::pi * uni(rng));
      sd.edgeA = fRotate(ea, 8 * kDeg * uni(rng));
      sd.edgeB = fRotate(eb, 8 * kDeg * uni(rng));
      if (c.bend) {
        // Curvature of each line from three of its points a fifth of a tile apart, in the
        // seed's sense: c + t e + k/2 t^2 n, n = (-e.y, e.x).
        auto curvature = [&](const kcVector<2>& step, const kcVector<2>& e) {
          const kcVector<2> p = t.camera.plateToImage(v.plate + step),
                            q = t.camera.plateToImage(v.plate - step);
          const kcVector<2> n(-e.y(), e.x());
          return 2.0 * ((p + q) * 0.5 - v.image).dot(n) / ((p - v.image).length() * (q - v.image).length());
        };
        sd.curvatureA = curvature({2, 0}, sd.edgeA);
        sd.curvatureB = curvature({0, 2}, sd.edgeB);
      }
      // Only windows wholly in the image (with the start's one-pixel margin) count.
      const double reach = sd.radius + c.seedError * dmin + 2.0;
      if (v.image.x() < reach || v.image.y() < reach || v.image.x() + reach > o.width ||
          v.image.y() + reach > o.height)
        continue;
      ++s.expected;
      kc_XJunctionFit f, whole;
      const bool ok = kf_FitXJunction(image, sd, f);
      if (ok) s.add(f, v.image);
      s.compareWholeDisc(ok, f, xjunction_detail::kf_FitXJunctionWholeDisc(image, sd, whole), whole);
      // The bound of a dozen vertices per image stands for all (it varies little).
      if (c.maxRatio > 0 && boundsHere < 12) {
        ++boundsHere;
        kc_XJunctionModel m;
        m.position = v.image;
        m.edgeA = ea;
        m.edgeB = eb;
        // The illumination gradient scales both levels at the vertex.
        const double lit = 1.0 + o.degrade.gradient.x() * (v.image.x() - 0.5 * o.width) / o.width +
                           o.degrade.gradient.y() * (v.image.y() - 0.5 * o.height) / o.height;
        m.levelDark = std::min(o.darkLevel * lit, 255.0);
        m.levelLight = std::min(o.lightLevel * lit, 255.0);
        m.blur = c.blur;
        s.addBound(m, c.noise, std::min(sd.radius, kcXJunctionMaxRadius));
      }
    }
  }
  return s;
}

// Accuracy against the renderer's truth, in units of the Cramer-Rao bound where there is
// one, and the honesty of the covariance. The multiples are the measured ratios plus a
// margin. Beyond the bound's model: the renderer blurs after integrating each pixel (a
// sampled kernel on the pixel grid), so at low blur its edges within a few degrees of the
// pixel axes are up to 3 % of the contrast sharper than the physical blur the model and
// the bound assume (most boards are turned); a lighting gradient costs the two parameters
// that model it (they are nearly confounded with the edges' offsets); lens distortion bends
// the edges, which the straight-edge model meets with a bias.
TEST(XJunctionFit, RenderedBoards) {
  BoardCase cases[] = {
      {"tile 15, blur 0.8, noise 2", 15, 0.8, 2, 25, 0, 0, 0, 1.3},
      {"tile 25, blur 1.2, noise 5", 25, 1.2, 5, 25, 0, 0, 0, 1.2},
      {"tile 40, blur 1.5, noise 10", 40, 1.5, 10, 25, 0, 0, 0, 1.2},
      {"tile 25, blur 0.8, noise 10", 25, 0.8, 10, 40, 0, 0, 0, 1.2},
      {"tile 15, blur 1.5, noise 5", 15, 1.5, 5, 10, 0, 0, 0, 1.2},
      {"tile 40, blur 1.2, noise 2", 40, 1.2, 2, 55, 0, 0, 0, 1.25},
      {"tile 8, blur 1.2, noise 5", 8, 1.2, 5, 30, 0, 0, 0, 1.25},
      {"tile 120, blur 1.5, noise 5", 120, 1.5, 5, 20, 0, 0, 0, 1.3},
      {"unturned, blur 1.2, noise 5", 25, 1.2, 5, 0, 0, 0, 0, 1.3},
      {"tilt 60", 25, 1.2, 5, 25, 60, 0, 0, 1.2},
      {"uneven lighting", 25, 1.2, 5, 25, 0, 0, 0.6, 1.5},
      {"radial distortion k1 0.3", 25, 1.2, 5, 25, 0, 0.3, 0, 2.2},
      {"barrel distortion k1 -0.12", 25, 1.2, 5, 25, 0, -0.12, 0, 1.4},
      {"k1 0.3, bends known", 25, 1.2, 5, 25, 0, 0.3, 0, 1.3},
      {"saturated levels", 25, 1.2, 5, 25, 0, 0, 0, 1.2},
      {"JPEG 80", 25, 1.2, 5, 25, 0, 0, 0, 1.25},
      {"sharp (blur 0)", 25, 0.0, 5, 25},
      {"blur 2", 25, 2.0, 5, 25, 0, 0, 0, 1.2},
  };
  cases[14].dark = 0;
  cases[14].light = 255;
  cases[15].jpeg = 80;
  cases[7].images = 5;
  cases[11].honest = cases[12].honest = false;
  cases[13].bend = true;
  cases[16].maxError = 0.025;
  for (std::size_t ci = 0; ci < std::size(cases); ++ci) {
    const BoardCase& c = cases[ci];
    const Stats s = fMeasureBoards(c, unsigned(ci) + 1);
    SCOPED_TRACE(testing::Message() << "case " << ci << " (" << c.name << "): " << s.fitted << "/"
                                    << s.expected << " fitted, RMS " << s.rms() << " px, bound "
                                    << (s.bounds ? s.bound() : 0.0) << ", normalised " << s.normRms()
                                    << ", max " << s.maxError);
    EXPECT_GE(s.expected, 30);
    EXPECT_EQ(s.fitted, s.expected);
    // Summing the flat pixels as moments changes nothing that matters.
    EXPECT_EQ(s.wholeDiscDisagree, 0);
    EXPECT_LT(s.wholeDiscShift, 0.01);
    if (c.maxRatio > 0) {
      EXPECT_LT(s.rms(), c.maxRatio * s.bound());
    }
    if (c.maxError > 0) {
      EXPECT_LT(s.rms(), c.maxError);
    }
    if (c.honest) {
      EXPECT_NEAR(s.normRms(), 1.0, 0.25);
    }
  }
}

// Places that are no X-junction give no fit, on boards with a light margin, turned and
// noisy in a few ways; the inner vertices next to them fit (the control).
TEST(XJunctionFit, RefusesWhatIsNoJunction) {
  struct Place {
    const char* what;
    kcVector<2> plate;  // plate units, tiles of 10
    double radius;      // tiles
    bool junction;
  };
  const Place places[] = {
      {"inner vertex", {30, 20}, 0.5, true},
      {"inner vertex next to the border", {10, 10}, 0.5, true},
      {"flat tile interior", {35, 25}, 0.3, false},
      {"single edge between two vertices", {35, 20}, 0.3, false},
      {"outer corner of the board (L)", {0, 0}, 0.5, false},
      {"outer border where a tile edge ends (T)", {40, 0}, 0.5, false},
      {"outer border between two such ends", {45, 0}, 0.3, false},
      {"plain margin", {-6, 30}, 0.3, false},
  };
  int run = 0;
  for (double rotation : {0.0, 12.0, 41.0})
    for (double noise : {1.0, 8.0}) {
      kcCheckerOptions o;
      o.width = 400;
      o.height = 300;
      o.cols = 8;
      o.rows = 6;
      o.tileX = o.tileY = 10;
      o.pose.scale = 3.0;  // 30 px tiles
      o.pose.rotationDeg = rotation;
      o.margin = 10;  // a light margin of one tile
      o.degrade.blurSigma = 1.0;
      o.degrade.noiseSigma = noise;
      o.degrade.seed = ++run;
      kcCheckerTruth t;
      const kcPelBuffer<unsigned char> image = kfRenderChecker(o, &t);
      const kcVector<2> ex = kcVector<2>::polar(1.0, rotation * kDeg), ey = fRotate(ex, std::numbers::pi / 2);
      for (const Place& p : places) {
        const kc_XJunctionSeed sd{t.camera.plateToImage(p.plate), ex, ey, p.radius * 30};
        kc_XJunctionFit f;
        EXPECT_EQ(kf_FitXJunction(image, sd, f), p.junction)
            << p.what << ", rotation " << rotation << ", noise " << noise;
      }
    }
}

// Windows that leave the image and seeds that make no sense give false, never an exception.
TEST(XJunctionFit, RefusesBadWindowsAndSeeds) {
  kcCheckerOptions o;
  o.width = 120;
  o.height = 100;
  o.cols = 6;
  o.rows = 5;
  o.tileX = o.tileY = 10;
  o.pose.scale = 2.0;
  o.pose.rotationDeg = 8;
  o.degrade.blurSigma = 1.0;
  o.degrade.noiseSigma = 2.0;
  kcCheckerTruth t;
  const kcPelBuffer<unsigned char> image = kfRenderChecker(o, &t);
  const kcVertexTruth& v = t.vertices[6];  // vertex (1, 1), about 23 px from the top-left border
  const kcVector<2> ex = kcVector<2>::polar(1.0, 8 * kDeg), ey = fRotate(ex, std::numbers::pi / 2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  kc_XJunctionFit f;
  ASSERT_TRUE(kf_FitXJunction(image, {v.image, ex, ey, 9}, f));
  EXPECT_LT((f.position - v.image).length(), 0.05);
  struct Bad {
    const char* what;
    kc_XJunctionSeed seed;
  };
  const Bad bad[] = {
      {"window past the image border", {v.image, ex, ey, 22}},
      {"vertex outside the image", {kcVector<2>(-20, 30), ex, ey, 10}},
      {"radius too small", {v.image, ex, ey, 1.0}},
      {"radius NaN", {v.image, ex, ey, nan}},
      {"position NaN", {kcVector<2>(nan, 30), ex, ey, 10}},
      {"null edge", {v.image, kcVector<2>(), ey, 10}},
      {"parallel seed edges", {v.image, ex, ex, 10}},
  };
  for (const Bad& b : bad) EXPECT_FALSE(kf_FitXJunction(image, b.seed, f)) << b.what;
  EXPECT_FALSE(kf_FitXJunction(kcPelBuffer_const<unsigned char>(), {v.image, ex, ey, 9}, f))
      << "unbound image";
  // A window of the image (offset) sees the same vertex at the same image coordinates.
  kcPelBuffer_const<unsigned char> view = image;
  view.window(8, 9, 80, 70);
  kc_XJunctionFit g;
  ASSERT_TRUE(kf_FitXJunction(view, {v.image, ex, ey, 9}, g));
  EXPECT_LT((g.position - f.position).length(), 1e-9);
  // A view that cuts the window is the image's border.
  view.window(int(v.image.x()) - 5, 0, 60, 60);
  EXPECT_FALSE(kf_FitXJunction(view, {v.image, ex, ey, 9}, g));
}

// Fits on several threads give the results of the same fits on one.
TEST(XJunctionFit, ThreadsShareNothing) {
  kcCheckerOptions o;
  o.width = 360;
  o.height = 280;
  o.cols = 10;
  o.rows = 8;
  o.tileX = o.tileY = 10;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 21;
  o.degrade.blurSigma = 1.2;
  o.degrade.noiseSigma = 4.0;
  kcCheckerTruth t;
  const kcPelBuffer<unsigned char> image = kfRenderChecker(o, &t);
  const kcVector<2> ex = kcVector<2>::polar(1.0, 21 * kDeg), ey = fRotate(ex, std::numbers::pi / 2);
  std::vector<kc_XJunctionSeed> seeds;
  for (const kcVertexTruth& v : t.vertices)
    if (v.inside) seeds.push_back({v.image + kcVector<2>(1.5, -1.0), ex, ey, 14});
  std::vector<kc_XJunctionFit> serial(seeds.size()), parallel(seeds.size());
  std::vector<char> okSerial(seeds.size()), okParallel(seeds.size());
  for (std::size_t k = 0; k < seeds.size(); ++k) okSerial[k] = kf_FitXJunction(image, seeds[k], serial[k]);
  std::vector<std::thread> threads;
  for (int n = 0; n < 3; ++n)
    threads.emplace_back([&, n] {
      for (std::size_t k = n; k < seeds.size(); k += 3)
        okParallel[k] = kf_FitXJunction(image, seeds[k], parallel[k]);
    });
  for (std::thread& th : threads) th.join();
  for (std::size_t k = 0; k < seeds.size(); ++k) {
    ASSERT_TRUE(okSerial[k]) << k;
    ASSERT_EQ(okParallel[k], okSerial[k]) << k;
    EXPECT_EQ(parallel[k].position, serial[k].position) << k;
    EXPECT_EQ(parallel[k].covXX, serial[k].covXX) << k;
  }
}

// The vector pixel kernels give the bits of their portable twins (SSE2 of the 4-wide, AVX2
// of the 8-wide, where the processor has them): sums of every kind of pass over pixels that
// hit each branch (orthogonal edges, the series for nearly orthogonal ones, the quadrature
// for skewed ones, clipped pixels, the lighting gradient, bent edges, padding), and whole
// fits on a rendered board.
TEST(XJunctionFit, VectorKernelMatchesPortable) {
  using namespace xjunction_detail;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  kc_XJunctionPixels px;
  px.reserve(400);
  for (int k = 0; k < 397; ++k) {
    const float x = float(9 * uni(rng)), y = float(9 * uni(rng));
    const float v = k % 17 == 0 ? 255.0f : k % 19 == 0 ? 0.0f : float(std::round(128 + 127 * uni(rng)));
    px.push(x, y, v);
  }
  px.pad();
  for (double skew : {0.0, 0.04, 0.5})
    for (int params : {0, int(kBaseParams), int(kParams)}) {
      const double p[kPassInputs] = {
          0.3, -0.2, 0.4, 0.4 + std::numbers::pi / 2 + skew, 1.1, 140, -100, 0.05, -0.03, 0.01, -0.02};
      kc_XJunctionPassResult a, b, a8, b8;
      kf_XJunctionPassSse2(px, p, 9.0, params, a);
      kf_XJunctionPassPortable(px, p, 9.0, params, b);
      kf_XJunctionPassAvx2(px, p, 9.0, params, a8);
      kf_XJunctionPassPortable8(px, p, 9.0, params, b8);
      EXPECT_EQ(a.cost, b.cost) << skew << " " << params;
      EXPECT_EQ(a8.cost, b8.cost) << skew << " " << params;
      EXPECT_EQ(a.active, b.active);
      EXPECT_EQ(a8.active, b8.active);
      EXPECT_LT(a.active, px.count);  // some pixels were censored
      for (int i = 0; i < kParams; ++i) {
        EXPECT_EQ(a.g[i], b.g[i]) << i;
        EXPECT_EQ(a8.g[i], b8.g[i]) << i;
        for (int j = 0; j <= i; ++j) {
          EXPECT_EQ(a.h[i][j], b.h[i][j]) << i << " " << j;
          EXPECT_EQ(a8.h[i][j], b8.h[i][j]) << i << " " << j;
        }
      }
    }
  kcCheckerOptions o;
  o.width = 300;
  o.height = 240;
  o.cols = 8;
  o.rows = 6;
  o.tileX = o.tileY = 10;
  o.pose.scale = 3.0;
  o.pose.rotationDeg = 14;
  o.pose.tiltXDeg = 40;
  o.pose.focal = 600;
  o.degrade.blurSigma = 1.1;
  o.degrade.noiseSigma = 4.0;
  o.degrade.gradient = kcVector<2>(0.5, 0.2);
  kcCheckerTruth t;
  const kcPelBuffer<unsigned char> image = kfRenderChecker(o, &t);
  int fitted = 0;
  for (const kcVertexTruth& v : t.vertices) {
    const kcVector<2> ea = t.camera.plateToImage(v.plate + kcVector<2>(10, 0)) - v.image;
    const kcVector<2> eb = t.camera.plateToImage(v.plate + kcVector<2>(0, 10)) - v.image;
    const kc_XJunctionSeed sd{v.image + kcVector<2>(1.2, -0.7), ea.unit(), eb.unit(),
                              0.45 * std::min(ea.length(), eb.length())};
    kc_XJunctionFit a, b;
    const bool okA = kf_FitXJunction(image, sd, a);
    const bool okB = kf_FitXJunctionPortable(image, sd, b, kf_XJunctionHasAvx2() ? 8 : 4);
    ASSERT_EQ(okA, okB);
    if (!okA) continue;
    ++fitted;
    EXPECT_EQ(a.position, b.position);
    EXPECT_EQ(a.covXX, b.covXX);
    EXPECT_EQ(a.blur, b.blur);
  }
  EXPECT_GT(fitted, 20);
}

}  // namespace
