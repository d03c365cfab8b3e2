// Least-squares fitting of transforms to point correspondences.
#pragma once

#include <vector>

#include "toolkit/std/vector.h"
#include "toolkit/std/xform.h"

// Fits the kcXform<2> that maps image points onto client points, minimising the sum of
// squared distances |client_i - T(image_i)|^2.
//
// Both point sets are normalised first (shifted to their centroid, scaled by their mean
// distance from it) so that the solve sees numbers of order one whatever the units.
// A degenerate configuration is not an error: the fit returns the minimum-norm least-squares
// solution, whose matrix is then singular (kcXform<2>::isSingular()), and the caller
// decides. Non-finite input gives a non-finite (hence singular) transform.
class kcLSPointToPointFitter {
 public:
  // Degrees of freedom that fit() accepts.
  enum keDof {
    eTranslation = 2,  // translation only (1 point at least)
    eRigid = 3,        // rotation and translation (2 points at least)
    eSimilarity = 4,   // uniform scale, rotation and translation (2 points at least)
    eAffine = 6,       // general affine map (3 points at least)
  };

  // The client points, then the image points, paired by index.
  kcLSPointToPointFitter(std::vector<kcVector<2>> clientPoints, std::vector<kcVector<2>> imagePoints);

  // The least-squares transform image -> client with the given degrees of freedom (a
  // keDof value). kcBadArgument for another count, for lists of unequal length, or for
  // fewer points than the count needs.
  kcXform<2> fit(int dof) const;

  // Points needed for a fit with the given degrees of freedom (kcBadArgument when dof is
  // not a keDof value).
  static int minPoints(int dof);

  const std::vector<kcVector<2>>& clientPoints() const { return client_; }
  const std::vector<kcVector<2>>& imagePoints() const { return image_; }

 private:
  std::vector<kcVector<2>> client_;
  std::vector<kcVector<2>> image_;
};
