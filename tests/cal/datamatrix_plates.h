// Checking DataMatrix labels against a rendered plate's truth (shared by the DataMatrix
// end-to-end and multi-region tests).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "render/render.h"
#include "toolkit/std/pair.h"

namespace dmtest {

struct Check {
  int labelled = 0;  // distinct visible truth vertices that were labelled
  int visible = 0;   // truth vertices whose tiles lie in the image and that are junctions
  int wrong = 0;     // pairs off every vertex, on a vertex twice, or with another plate point
  std::string firstWrong;
};

// Every pair must sit within `tolerance` px of a truth vertex of the board and carry that
// vertex's label times the pitch, exactly (the pitches the tests use are exact binary
// fractions, so the products are exact).
inline Check checkLabels(const kcCheckerTruth& truth, const std::vector<kcPair<kcVector<2>>>& pairs,
                         const kcVector<2>& pitch, double tolerance = 0.5) {
  Check c;
  std::vector<char> seen(truth.vertices.size(), 0);
  for (const kcVertexTruth& v : truth.vertices) c.visible += v.inside && v.junction;
  for (const kcPair<kcVector<2>>& p : pairs) {
    std::size_t best = 0;
    double bestDistance = 1e300;
    for (std::size_t k = 0; k < truth.vertices.size(); ++k) {
      const double d = (truth.vertices[k].image - p.first).length();
      if (d < bestDistance) {
        bestDistance = d;
        best = k;
      }
    }
    const kcVertexTruth* v = truth.vertices.empty() ? nullptr : &truth.vertices[best];
    std::ostringstream why;
    if (v == nullptr || bestDistance > tolerance) {
      why << "pair at image (" << p.first.x() << ", " << p.first.y() << ") lies on no vertex";
    } else if (!v->label) {
      why << "vertex " << v->i << "," << v->j << " has no label in the truth";
    } else if (seen[best]++) {
      why << "vertex " << v->i << "," << v->j << " labelled twice";
    } else {
      const kcVector<2> want(double(v->label->first) * pitch.x(), double(v->label->second) * pitch.y());
      if (p.second == want) {
        c.labelled += v->inside && v->junction;
        continue;
      }
      why << "vertex " << v->i << "," << v->j << " at (" << p.first.x() << ", " << p.first.y() << "): plate ("
          << p.second.x() << ", " << p.second.y() << "), truth (" << want.x() << ", " << want.y() << ")";
    }
    if (c.wrong++ == 0) c.firstWrong = why.str();
  }
  return c;
}

}  // namespace dmtest
