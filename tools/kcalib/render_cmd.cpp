// kcalib render: synthetic plates with exact ground truth.
#include <cstdio>
#include <fstream>

#include "render/render.h"
#include "toolkit/diag/export/imageio.h"
#include "tools/kcalib/cli.h"

namespace {

const char* kRenderHelp =
    "kcalib render grid|checker [options] -o IMAGE [--truth FILE.json]\n"
    "  common:  --size W,H (640,480)  --rotation DEG  --tilt DEG (about x; perspective)  --shear S\n"
    "           --k1 K --k2 K (radial distortion, r = 1 at the corners)  --blur SIGMA  --noise SIGMA\n"
    "           --seed N  --vignetting V  --gradient GX,GY  --levels DARK,LIGHT\n"
    "  grid:    --pitch-px P (40)  --rows R --cols C (enough to fill the view)  --diameter F (0.5 of the\n"
    "           pitch)  --light-dots  --no-marker\n"
    "  checker: --tile-px T (40)  --rows R --cols C (tiles; 10 x 12)  --margin TILES (plate margin)\n"
    "IMAGE ending in .pgm is written as PGM, anything else as PNG.\n";

void pose(kc_Args& a, kcRenderPose& p, kcRenderDegrade& d, int width) {
  p.rotationDeg = a.number("--rotation", 0);
  const double tilt = a.number("--tilt", 0);
  if (tilt != 0) {
    p.tiltXDeg = tilt;
    p.focal = 2.0 * width;
  }
  p.shear = a.number("--shear", 0);
  p.k1 = a.number("--k1", 0);
  p.k2 = a.number("--k2", 0);
  d.blurSigma = a.number("--blur", 0);
  d.noiseSigma = a.number("--noise", 0);
  d.seed = static_cast<std::uint32_t>(a.number("--seed", 1));
  d.vignetting = a.number("--vignetting", 0);
  std::vector<double> g = a.numbers("--gradient", 2, false);
  if (!g.empty()) d.gradient = {g[0], g[1]};
}

void write(const std::string& path, const kcPelBuffer<unsigned char>& img) {
  if (path.size() > 4 && path.substr(path.size() - 4) == ".pgm")
    kfWritePgm(path, img);
  else
    kfWritePng(path, img);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  if (!(f << text << "\n")) throw kcBadArgument("cannot write '" + path + "'");
}

}  // namespace

int kf_RenderCommand(kc_Args& args) {
  if (args.flag("--help")) {
    std::fputs(kRenderHelp, stdout);
    return 0;
  }
  const bool grid = args.flag("grid"), checker = args.flag("checker");
  if (grid == checker) throw kc_UsageError("render needs grid or checker");
  const std::string out = args.value("-o");
  if (out.empty()) throw kc_UsageError("render needs -o IMAGE");
  const std::string truthPath = args.value("--truth");
  std::vector<double> size = args.numbers("--size", 2, false);
  if (size.empty()) size = {640, 480};
  std::vector<double> levels = args.numbers("--levels", 2, false);
  const int rows = static_cast<int>(args.number("--rows", 0)), cols = static_cast<int>(args.number("--cols", 0));

  if (grid) {
    kcDotGridOptions o;
    o.width = static_cast<int>(size[0]);
    o.height = static_cast<int>(size[1]);
    const double pitchPx = args.number("--pitch-px", 40);
    o.pitchX = o.pitchY = 10.0;
    o.diameter = 10.0 * args.number("--diameter", 0.5);
    o.pose.scale = pitchPx / 10.0;
    const int fill = static_cast<int>(1.5 * std::max(o.width, o.height) / pitchPx) | 1;
    o.rows = rows > 0 ? rows : fill;
    o.cols = cols > 0 ? cols : fill;
    if (args.flag("--light-dots")) std::swap(o.dotLevel, o.plateLevel);
    if (!levels.empty()) {
      const bool light = o.dotLevel > o.plateLevel;
      o.dotLevel = light ? levels[1] : levels[0];
      o.plateLevel = light ? levels[0] : levels[1];
    }
    o.marker = !args.flag("--no-marker");
    pose(args, o.pose, o.degrade, o.width);
    args.finish();
    kcDotGridTruth t;
    write(out, kfRenderDotGrid(o, &t));
    if (!truthPath.empty()) writeText(truthPath, kfRenderTruthJson(t));
  } else {
    kcCheckerOptions o;
    o.width = static_cast<int>(size[0]);
    o.height = static_cast<int>(size[1]);
    const double tilePx = args.number("--tile-px", 40);
    o.tileX = o.tileY = 10.0;
    o.pose.scale = tilePx / 10.0;
    o.rows = rows > 0 ? rows : 10;
    o.cols = cols > 0 ? cols : 12;
    const double margin = args.number("--margin", -1);
    if (margin >= 0) o.margin = margin * 10.0;
    if (!levels.empty()) {
      o.darkLevel = levels[0];
      o.lightLevel = levels[1];
    }
    pose(args, o.pose, o.degrade, o.width);
    args.finish();
    kcCheckerTruth t;
    write(out, kfRenderChecker(o, &t));
    if (!truthPath.empty()) writeText(truthPath, kfRenderTruthJson(t));
  }
  return 0;
}
