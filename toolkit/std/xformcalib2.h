// A plate-to-image transform fitted to point correspondences of one or more views of a
// plane: a homography per view, optionally followed by a radial lens distortion that all
// views share. Used to relate an image of a plate to its grid where a polynomial would
// bend too freely outside the points and a homography alone is too stiff for wide lenses.
#pragma once

#include <vector>

#include "toolkit/std/pair.h"
#include "toolkit/std/xform2.h"

// The transform maps plate points to image points (as a kc2XformBase); inverseBase() maps
// image points to plate points. It represents the first view of the fit.
//
// Models (the distortion model number passed to init):
//
//   1  eHomography: p = H(q), a plane projective map from the plate point q to the image
//      point p (8 degrees of freedom per view).
//   5  eHomographyRadial: p = c + s * D((H(q) - c) / s) with the radial distortion
//      D(x) = x * (1 + k1 |x|^2 + k2 |x|^4) about the centre c, where c is the centre of the
//      bounding box of all image points and s half its diagonal, so k1 and k2 are in units
//      of that radius (|x| <= 1 over the data). k1 < 0 is barrel distortion. One homography
//      per view, k1 and k2 shared by the views.
//
// Fitting (init): the points are normalised (image points by c and s above, plate points
// per view to their centroid and unit RMS radius); each view's homography starts from the
// direct linear solution on the normalised points (SVD), k1 = k2 = 0; then Levenberg-
// Marquardt minimises the sum of squared image-space distances over every point of every
// view (the image points are the measurements). The fit fails (inverseBase() is null,
// mapPoint throws kcMathError) when:
//   - there is no view, a view has fewer than 4 points, or model 5 has fewer than 6 points
//     in all (fewer equations than unknowns);
//   - a point is not finite, the image points or a view's plate points all coincide;
//   - a view's points do not pin down a homography (collinear points, or 3 of 4 collinear);
//   - the fitted homography is singular or puts the horizon through the plate points;
//   - the distortion folds back (its radial derivative 1 + 3 k1 r^2 + 5 k2 r^4 is not
//     positive) within 1.25 times the largest radius of the data.
//
// Residuals (filled by init, one entry per view, in view order, in plate units):
//   residualsA[v]  the RMS distance between view v's plate points and its image points
//                  mapped to the plate by the fitted inverse: the first entry is the first
//                  view's RMS residual in plate units (grid steps when the plate points
//                  are grid indices);
//   residualsB[v]  the largest such distance of view v.
// A failed fit fills both lists with +infinity (one entry per view), so a caller comparing
// residualsA[0] with a limit sees the failure without a special case.
//
// Archive: version byte 0, the kcPersistent part, model (uint32), valid (bool), the input
// map (kcXform<2>, plate -> normalised plate), the homography (9 doubles, row by row), k1,
// k2, the output map (kcXform<2>, normalised image -> image), the fit's centre c
// (kcVector<2>) and radius s (double).
class kc2XformCalib2 : public kc2XformBase {
 public:
  enum DistortionModel : int {
    eHomography = 1,        // plane projective map, no distortion
    eHomographyRadial = 5,  // plane projective map, then radial distortion k1, k2
  };

  // The identity (a valid transform of model 1).
  kc2XformCalib2() = default;
  kc2XformCalib2(const kc2XformCalib2&) = default;
  kc2XformCalib2& operator=(const kc2XformCalib2&) = default;
  ~kc2XformCalib2() override;

  // Fits the model to the views: views[v] holds view v's pairs (first = image point,
  // second = plate point). Fills the residual lists (see above); the transform becomes the
  // first view's. kcBadArgument for a model other than 1 or 5; every other failure is a
  // failed fit (isValid() false), never an exception.
  void init(const std::vector<std::vector<kcPair<kcVector<2>>>>& views, std::vector<double>& residualsA,
            std::vector<double>& residualsB, int distortionModel);

  // Whether the last init succeeded (true for a default-constructed transform).
  bool isValid() const { return valid_; }
  int distortionModel() const { return model_; }
  // The fitted distortion coefficients (0 for model 1), in units of the fit's radius.
  double k1() const { return k1_; }
  double k2() const { return k2_; }
  // The distortion centre c and radius s of the fit, in image coordinates.
  const kcVector<2>& distortionCentre() const { return centre_; }
  double distortionRadius() const { return radius_; }

  // Plate -> image. kcMathError when the transform is not valid or q lies on the horizon.
  kcVector<2> mapPoint(const kcVector<2>& q) const override;
  // Image -> plate (a kc2XformCalib2Inverse); null when the fit failed.
  kcPtrHandle<kc2XformBase> inverseBase() const override;
  bool isLinear() const override { return false; }
  kc2XformBase* clone() const override { return new kc2XformCalib2(*this); }
  kcPtrHandle<kc2XformBase> composeAfter(const kcXform<2>& post) const override;
  // The transform q -> mapPoint(pre.mapPoint(q)).
  kc2XformCalib2 composeBefore(const kcXform<2>& pre) const;
  // Image -> plate for one point: undistortion (Newton on the radius), then the inverse
  // homography. kcMathError when the transform is not valid, the point lies beyond the
  // range of the distortion, or maps onto the plate's horizon.
  kcVector<2> invertPoint(const kcVector<2>& p) const;

  void dispatchSerialize(kcArchive& ar) override;

 private:
  friend class kc2XformCalib2Inverse;
  static kcPersistent* make() { return new kc2XformCalib2; }
  static const kc_Instantiator sExemplar;

  int model_ = eHomography;
  bool valid_ = true;
  kcXform<2> in_;                              // plate -> normalised plate
  double h_[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};  // normalised plate -> undistorted normalised image
  double k1_ = 0.0, k2_ = 0.0;
  kcXform<2> out_;  // normalised image -> image
  kcVector<2> centre_;
  double radius_ = 1.0;
};

// The inverse of a kc2XformCalib2 followed by an affine map: p -> post(F^-1(p)).
//
// Archive: version byte 0, the kcPersistent part, F in place, post (kcXform<2>).
class kc2XformCalib2Inverse : public kc2XformBase {
 public:
  explicit kc2XformCalib2Inverse(const kc2XformCalib2& forward, const kcXform<2>& post = kcXform<2>());
  kc2XformCalib2Inverse(const kc2XformCalib2Inverse&) = default;
  kc2XformCalib2Inverse& operator=(const kc2XformCalib2Inverse&) = default;
  ~kc2XformCalib2Inverse() override;

  const kc2XformCalib2& forward() const { return f_; }
  const kcXform<2>& post() const { return post_; }

  kcVector<2> mapPoint(const kcVector<2>& p) const override { return post_.mapPoint(f_.invertPoint(p)); }
  // F composed before post^-1; kcMathError when post is singular.
  kcPtrHandle<kc2XformBase> inverseBase() const override;
  bool isLinear() const override { return false; }
  kc2XformBase* clone() const override { return new kc2XformCalib2Inverse(*this); }
  kcPtrHandle<kc2XformBase> composeAfter(const kcXform<2>& post) const override;

  void dispatchSerialize(kcArchive& ar) override;

 private:
  kc2XformCalib2Inverse() = default;  // for loading
  static kcPersistent* make() { return new kc2XformCalib2Inverse; }
  static const kc_Instantiator sExemplar;
  kc2XformCalib2 f_;
  kcXform<2> post_;
};
