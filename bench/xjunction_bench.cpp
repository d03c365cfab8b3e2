// Sub-pixel accuracy of the X-junction fit per noise / blur / tile condition, against the
// Cramer-Rao bound and against OpenCV on the same rendered boards:
//   bound      sqrt(mean trace) of the bound over the vertices (noise^2 + 1/12 for the 8-bit
//              rounding; window: the disc of half the tile round the true vertex),
//   fit        our RMS 2-D error over the inner vertices, from seeds a quarter tile off the
//              truth (or as given) with edge directions up to 8 degrees off, and its ratio
//              to the bound,
//   norm       RMS of the errors normalised by the fit's own covariance (1: honest),
//   subpix     cornerSubPix from the true positions rounded to whole pixels, window half-size
//              a quarter tile,
//   SB         findChessboardCornersSB with EXHAUSTIVE | ACCURACY on the whole image,
// and the thread CPU time per vertex (per image for SB, which also detects the board; and
// plain SB's, the yardstick of the finder's time: the fit's share of a tenth of it is the
// last column).
// Boards are turned by a random angle and leave a light surround; OpenCV's corners (pixel
// centres at integers) are moved by half a pixel to this library's convention.
//
// Usage: xjunction_bench [images per condition (default 3)] [seed error in tiles (default 0.25)]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "render/render.h"
#include "toolkit/clft/xjunction.h"

#ifdef KCALIB_WITH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

double fCpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

kcVector<2> fRotate(const kcVector<2>& v, double rad) {
  return {std::cos(rad) * v.x() - std::sin(rad) * v.y(), std::sin(rad) * v.x() + std::cos(rad) * v.y()};
}

struct Acc {
  double sum2 = 0;
  int n = 0, total = 0;
  double ms = 0;
  void add(const kcVector<2>& d) {
    sum2 += d.lengthSq();
    ++n;
  }
  double rms() const { return n ? std::sqrt(sum2 / n) : NAN; }
};

}  // namespace

int main(int argc, char** argv) {
  const int images = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const double seedError = argc > 2 ? std::atof(argv[2]) : 0.25;
#ifdef KCALIB_WITH_OPENCV
  cv::setNumThreads(1);
#endif
  std::printf(
      "| noise | blur | tile | vertices | bound px | fit px | fit / bound | norm | subpix px | subpix / "
      "bound "
      "| SB px | SB / bound | SB found | fit us/vertex | subpix us/vertex | SB ms/image | plain SB ms/image "
      "| fits / (plain SB / 10) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  double worstRatio = 0;
  std::uint32_t seedNo = 1;
  for (double noise : {2.0, 5.0, 10.0})
    for (double blur : {0.8, 1.2, 1.5})
      for (double tile : {15.0, 25.0, 40.0}) {
        std::mt19937 rng(seedNo * 7u + 3u);
        std::uniform_real_distribution<double> uni(-1.0, 1.0);
        Acc fit, sub, sb, sbPlain;
        double sumBound2 = 0, sumNorm = 0;
        int nBound = 0, sbFound = 0;
        for (int im = 0; im < images; ++im) {
          kcCheckerOptions o;
          o.width = 640;
          o.height = 480;
          o.tileX = o.tileY = 10;
          o.pose.scale = tile / 10;
          const double rot = 45.0 + 45.0 * uni(rng);
          o.pose.rotationDeg = rot;
          // The largest 4:3 board whose turned outline keeps 20 px from the image border.
          const double c = std::fabs(std::cos(rot * std::numbers::pi / 180)),
                       s = std::fabs(std::sin(rot * std::numbers::pi / 180));
          const double f = std::min((o.width - 40) / (4 * c + 3 * s), (o.height - 40) / (4 * s + 3 * c));
          o.cols = std::max(4, int(4 * f / tile));
          o.rows = std::max(4, int(3 * f / tile));
          o.pose.centre = kcVector<2>(320 + 3 * uni(rng), 240 + 3 * uni(rng));
          o.degrade.blurSigma = blur;
          o.degrade.noiseSigma = noise;
          o.degrade.seed = seedNo * 1000u + im;
          kcCheckerTruth t;
          const kcPelBuffer<unsigned char> img = kfRenderChecker(o, &t);
          const kcVector<2> ex = fRotate({1, 0}, rot * std::numbers::pi / 180),
                            ey = fRotate(ex, std::numbers::pi / 2);
          const double radius = 0.5 * tile;
          std::vector<kcVector<2>> truth;
          for (const auto& v : t.vertices) truth.push_back(v.image);

          // Our fit.
          std::vector<kc_XJunctionSeed> seeds;
          for (const auto& v : t.vertices)
            seeds.push_back({v.image + kcVector<2>::polar(seedError * tile, std::numbers::pi * uni(rng)),
                             fRotate(ex, 8 * std::numbers::pi / 180 * uni(rng)),
                             fRotate(ey, 8 * std::numbers::pi / 180 * uni(rng)), radius});
          std::vector<kc_XJunctionFit> fits(seeds.size());
          std::vector<char> ok(seeds.size());
          const double t0 = fCpuMs();
          for (std::size_t k = 0; k < seeds.size(); ++k) ok[k] = kf_FitXJunction(img, seeds[k], fits[k]);
          fit.ms += fCpuMs() - t0;
          fit.total += int(seeds.size());
          for (std::size_t k = 0; k < seeds.size(); ++k) {
            if (!ok[k]) continue;
            const kcVector<2> d = fits[k].position - truth[k];
            fit.add(d);
            const kc_XJunctionFit& f = fits[k];
            const double det = f.covXX * f.covYY - f.covXY * f.covXY;
            sumNorm +=
                (f.covYY * d.x() * d.x() - 2 * f.covXY * d.x() * d.y() + f.covXX * d.y() * d.y()) / det;
          }
          // The bound of a sample of the vertices.
          for (std::size_t k = 0; k < truth.size(); k += std::max<std::size_t>(1, truth.size() / 12)) {
            kc_XJunctionModel m;
            m.position = truth[k];
            m.edgeA = ex;
            m.edgeB = ey;
            m.levelDark = o.darkLevel;
            m.levelLight = o.lightLevel;
            m.blur = blur;
            const double b = kf_XJunctionBound(m, std::sqrt(noise * noise + 1.0 / 12.0), radius).rms();
            sumBound2 += b * b;
            ++nBound;
          }
#ifdef KCALIB_WITH_OPENCV
          cv::Mat m(img.height(), img.width(), CV_8UC1, const_cast<unsigned char*>(img.rowPointer(0)),
                    static_cast<std::size_t>(img.rowUpdate()));
          // cornerSubPix from the truth rounded to whole pixels.
          std::vector<cv::Point2f> corners;
          for (const auto& p : truth)
            corners.emplace_back(float(std::round(p.x() - 0.5)), float(std::round(p.y() - 0.5)));
          const int half = std::max(2, int(std::lround(tile / 4)));
          const double t1 = fCpuMs();
          cv::cornerSubPix(m, corners, cv::Size(half, half), cv::Size(-1, -1),
                           cv::TermCriteria(cv::TermCriteria::EPS + cv::TermCriteria::COUNT, 40, 0.001));
          sub.ms += fCpuMs() - t1;
          sub.total += int(truth.size());
          for (std::size_t k = 0; k < truth.size(); ++k)
            sub.add(kcVector<2>(corners[k].x + 0.5, corners[k].y + 0.5) - truth[k]);
          // SB, exhaustive and accurate.
          std::vector<cv::Point2f> found;
          const double t2 = fCpuMs();
          const bool sbOk = cv::findChessboardCornersSB(m, cv::Size(o.cols - 1, o.rows - 1), found,
                                                        cv::CALIB_CB_EXHAUSTIVE | cv::CALIB_CB_ACCURACY);
          sb.ms += fCpuMs() - t2;
          sb.total += int(truth.size());
          std::vector<cv::Point2f> plain;
          const double t3 = fCpuMs();
          cv::findChessboardCornersSB(m, cv::Size(o.cols - 1, o.rows - 1), plain, 0);
          sbPlain.ms += fCpuMs() - t3;
          if (sbOk) {
            ++sbFound;
            for (const auto& c : found) {
              const kcVector<2> p(c.x + 0.5, c.y + 0.5);
              double best = std::numeric_limits<double>::infinity();
              kcVector<2> bestD;
              for (const auto& q : truth)
                if ((p - q).lengthSq() < best) {
                  best = (p - q).lengthSq();
                  bestD = p - q;
                }
              if (std::sqrt(best) < 0.3 * tile) sb.add(bestD);
            }
          }
#endif
        }
        const double bound = std::sqrt(sumBound2 / nBound);
        worstRatio = std::max(worstRatio, fit.rms() / bound);
        std::printf(
            "| %.0f | %.1f | %.0f | %d/%d | %.4f | %.4f | %.2f | %.2f | %.4f | %.2f | %.4f | %.2f | %d/%d | "
            "%.1f "
            "| %.1f | %.0f | %.0f | %.2f |\n",
            noise, blur, tile, fit.n, fit.total, bound, fit.rms(), fit.rms() / bound,
            std::sqrt(sumNorm / (2.0 * std::max(fit.n, 1))), sub.rms(), sub.rms() / bound, sb.rms(),
            sb.rms() / bound, sbFound, images, 1e3 * fit.ms / std::max(fit.total, 1),
            1e3 * sub.ms / std::max(sub.total, 1), sb.ms / images, sbPlain.ms / images,
            sbPlain.ms > 0 ? fit.ms / (sbPlain.ms / 10) : NAN);
        std::fflush(stdout);
        ++seedNo;
      }
  std::printf("\nworst fit / bound: %.2f\n", worstRatio);
  return 0;
}
