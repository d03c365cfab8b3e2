// Final vertex positions from the X-junction fit.
#include "toolkit/clft/cf_refine.h"

#include <algorithm>
#include <cmath>

#include "toolkit/clft/xjunction.h"
#include "toolkit/std/timeout.h"

namespace {

// A second try with a smaller window when the first fails (a neighbour's edge or the
// image border in the window): this fraction of the first radius.
constexpr double kc_RetryRadiusFraction = 0.6;
constexpr int kc_PollEvery = 32;

}  // namespace

void kf_CfRefineBoard(const kcPelBuffer_const<unsigned char>& image, const kc_CfBoard& board,
                      std::vector<kc_CfVertexFit>& fits) {
  fits.assign(board.nodes.size(), kc_CfVertexFit());
  for (std::size_t k = 0; k < board.nodes.size(); ++k) {
    if (k % kc_PollEvery == 0) kcAttention::check();
    const kc_CfNode& n = board.nodes[k];
    kc_CfVertexFit& f = fits[k];
    f.position = n.position;
    f.contrast = n.contrast;
    f.covXX = f.covYY = kc_CfUnfittedSigma * kc_CfUnfittedSigma;
    const kcVector<2> u = board.step(n.i, n.j, 0), v = board.step(n.i, n.j, 1);
    if (u.isNull() || v.isNull()) continue;
    const double nearest = std::min({u.length(), v.length(), (u + v).length(), (u - v).length()});
    kc_XJunctionSeed seed;
    seed.position = n.position;
    seed.edgeA = u.unit();
    seed.edgeB = v.unit();
    seed.radius = std::min(kc_CfFitRadiusFraction * nearest, kc_CfFitMaxRadius);
    kc_XJunctionFit fit;
    bool ok = kf_FitXJunction(image, seed, fit);
    if (!ok) {
      seed.radius *= kc_RetryRadiusFraction;
      ok = kf_FitXJunction(image, seed, fit);
    }
    if (!ok || !fit.position.isFinite()) continue;
    f.position = fit.position;
    f.covXX = fit.covXX;
    f.covXY = fit.covXY;
    f.covYY = fit.covYY;
    f.contrast = std::fabs(fit.levelLight - fit.levelDark);
    f.blur = fit.blur;
    f.fitted = true;
  }
}
