// Pairs and weighted correspondences.
#pragma once

#include "toolkit/std/vector.h"

// A pair of values of one type (an image point and its plate point, a grid label).
template <class T>
struct kcPair {
  T first{};
  T second{};
  kcPair() = default;
  kcPair(const T& a, const T& b) : first(a), second(b) {}
  bool operator==(const kcPair& o) const { return first == o.first && second == o.second; }
  bool operator!=(const kcPair& o) const { return !(*this == o); }
};

// An image point, its plate point and a weight.
class kcCrspPairWeighted {
 public:
  static constexpr double kDefaultWeight = 1.0;

  kcCrspPairWeighted() = default;
  kcCrspPairWeighted(const kcVector<2>& image, const kcVector<2>& plate, double weight)
      : image_(image), plate_(plate), weight_(weight) {}
  // From a (image, plate) pair with the default weight.
  explicit kcCrspPairWeighted(const kcPair<kcVector<2>>& p) : image_(p.first), plate_(p.second) {}

  const kcVector<2>& image() const { return image_; }
  const kcVector<2>& plate() const { return plate_; }
  double weight() const { return weight_; }
  void image(const kcVector<2>& v) { image_ = v; }
  void plate(const kcVector<2>& v) { plate_ = v; }
  void weight(double w) { weight_ = w; }
  kcPair<kcVector<2>> pair() const { return {image_, plate_}; }
  bool operator==(const kcCrspPairWeighted& o) const {
    return image_ == o.image_ && plate_ == o.plate_ && weight_ == o.weight_;
  }

 private:
  kcVector<2> image_, plate_;
  double weight_ = kDefaultWeight;
};
