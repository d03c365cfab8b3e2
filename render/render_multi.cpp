// Several checkerboards in one image, composited by exact pixel coverage.
#include <cmath>
#include <string>

#include "render/render.h"
#include "toolkit/std/exception.h"

kcPelBuffer<unsigned char> kfRenderCheckers(const kcMultiCheckerOptions& o,
                                            std::vector<kcCheckerTruth>* truths) {
  if (!(o.backgroundLevel >= 0.0 && o.backgroundLevel <= 255.0))
    throw kcBadArgument("several checkerboards: backgroundLevel must lie in [0, 255] (got " +
                        std::to_string(o.backgroundLevel) + ")");
  if (o.width < 1 || o.height < 1 || o.width > kcPelMaxSide || o.height > kcPelMaxSide)
    throw kcBadArgument("several checkerboards: width and height must lie in [1, 65536]");
  kcPelBuffer<double> image(o.width, o.height);
  kfPelSet<double>(image, o.backgroundLevel);
  if (truths != nullptr) truths->clear();
  for (std::size_t b = 0; b < o.boards.size(); ++b) {
    kcCheckerOptions board = o.boards[b];
    if (!std::isfinite(board.margin))
      throw kcBadArgument("several checkerboards: board " + std::to_string(b) + " needs a finite margin");
    board.width = o.width;
    board.height = o.height;
    // Each board is rendered without degradation, which is applied only once, to the finished
    // composite, at the return.
    board.degrade = kcRenderDegrade();
    // Outside the plate the board renders black, so a pixel's value is the plate's level times its
    // coverage, as the composite needs.
    board.outsideLevel = 0.0;
    // The plate over black gives coverage times the plate; the plate in full white over
    // black gives 255 times the coverage. The image is then image (1 - coverage) + plate.
    kcCheckerTruth truth;
    kcPelBuffer<double> plate, cover;
    kfRenderChecker(board, truths != nullptr ? &truth : nullptr, &plate);
    kcCheckerOptions mask = board;
    // The mask turns every tile and overlay bar full white, so cover holds 255 times each pixel's
    // coverage.
    mask.darkLevel = mask.lightLevel = 255.0;
    for (kcRenderBar& bar : mask.overlays) bar.level = 255.0;
    kfRenderChecker(mask, nullptr, &cover);
    for (int y = 0; y < o.height; ++y) {
      double* d = image.rowPointer(y);
      const double* p = plate.rowPointer(y);
      const double* c = cover.rowPointer(y);
      // Later boards lie over earlier ones. Example: half coverage (c = 127.5) of a 200-level tile
      // over 100 gives 100 * 0.5 + 100 = 150.
      for (int x = 0; x < o.width; ++x) d[x] = d[x] * (1.0 - c[x] / 255.0) + p[x];
    }
    // Truths are appended in board order, one per board, after the clear above.
    if (truths != nullptr) truths->push_back(std::move(truth));
  }
  return kfRenderDegradeImage(image, o.degrade);
}
