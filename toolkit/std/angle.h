// Angles in radians and degrees, and ranges of angles.
#pragma once

#include <cmath>
#include <numbers>

class kcArchive;
class kcDegree;

// An angle in radians. Arithmetic does not normalise; norm() and signedNorm() do.
class kcRadian {
 public:
  constexpr kcRadian() = default;
  constexpr explicit kcRadian(double v) : v_(v) {}
  kcRadian(const kcDegree& d);  // NOLINT: implicit conversion between angle units is intended

  constexpr double toDouble() const { return v_; }
  // Normalised to [0, 2 pi).
  kcRadian norm() const {
    double v = std::fmod(v_, 2.0 * std::numbers::pi);
    if (v < 0.0) v += 2.0 * std::numbers::pi;
    if (v >= 2.0 * std::numbers::pi) v = 0.0;  // -tiny + 2 pi rounds up to 2 pi
    return kcRadian(v);
  }
  // Normalised to (-pi, pi].
  kcRadian signedNorm() const {
    double v = norm().v_;
    if (v > std::numbers::pi) v -= 2.0 * std::numbers::pi;
    return kcRadian(v);
  }

  constexpr kcRadian operator+(kcRadian o) const { return kcRadian(v_ + o.v_); }
  constexpr kcRadian operator-(kcRadian o) const { return kcRadian(v_ - o.v_); }
  constexpr kcRadian operator-() const { return kcRadian(-v_); }
  constexpr kcRadian operator*(double s) const { return kcRadian(v_ * s); }
  constexpr kcRadian operator/(double s) const { return kcRadian(v_ / s); }
  kcRadian& operator+=(kcRadian o) {
    v_ += o.v_;
    return *this;
  }
  kcRadian& operator-=(kcRadian o) {
    v_ -= o.v_;
    return *this;
  }
  constexpr bool operator==(kcRadian o) const { return v_ == o.v_; }
  constexpr bool operator!=(kcRadian o) const { return v_ != o.v_; }
  constexpr bool operator<(kcRadian o) const { return v_ < o.v_; }
  constexpr bool operator>(kcRadian o) const { return v_ > o.v_; }
  constexpr bool operator<=(kcRadian o) const { return v_ <= o.v_; }
  constexpr bool operator>=(kcRadian o) const { return v_ >= o.v_; }

 private:
  double v_ = 0.0;
};

// An angle in degrees.
class kcDegree {
 public:
  constexpr kcDegree() = default;
  constexpr explicit kcDegree(double v) : v_(v) {}
  kcDegree(const kcRadian& r) : v_(r.toDouble() * (180.0 / std::numbers::pi)) {}  // NOLINT

  constexpr double toDouble() const { return v_; }
  // Normalised to [0, 360).
  kcDegree norm() const {
    double v = std::fmod(v_, 360.0);
    if (v < 0.0) v += 360.0;
    if (v >= 360.0) v = 0.0;
    return kcDegree(v);
  }
  // Normalised to (-180, 180].
  kcDegree signedNorm() const {
    double v = norm().v_;
    if (v > 180.0) v -= 360.0;
    return kcDegree(v);
  }
  constexpr kcDegree operator+(kcDegree o) const { return kcDegree(v_ + o.v_); }
  constexpr kcDegree operator-(kcDegree o) const { return kcDegree(v_ - o.v_); }
  constexpr kcDegree operator-() const { return kcDegree(-v_); }
  constexpr bool operator==(kcDegree o) const { return v_ == o.v_; }
  constexpr bool operator!=(kcDegree o) const { return v_ != o.v_; }
  constexpr bool operator<(kcDegree o) const { return v_ < o.v_; }
  constexpr bool operator>(kcDegree o) const { return v_ > o.v_; }
  constexpr bool operator<=(kcDegree o) const { return v_ <= o.v_; }
  constexpr bool operator>=(kcDegree o) const { return v_ >= o.v_; }

 private:
  double v_ = 0.0;
};

inline kcRadian::kcRadian(const kcDegree& d) : v_(d.toDouble() * (std::numbers::pi / 180.0)) {}

inline double sin(kcRadian a) { return std::sin(a.toDouble()); }
inline double cos(kcRadian a) { return std::cos(a.toDouble()); }
inline double tan(kcRadian a) { return std::tan(a.toDouble()); }

// A range of orientations: empty, the full circle, or the counter-clockwise arc from
// start to end (both normalised to [0, 2 pi); an arc may wrap through 0).
class kcAngleRange {
 public:
  // What range() reports. The numbers are stored in archives: never renumber.
  enum Kind : unsigned {
    eArc = 0,    // an arc from start() to end()
    eEmpty = 1,  // no angle at all
    eFull = 2,   // every angle
  };

  // The default is the full range.
  kcAngleRange() = default;
  // The counter-clockwise arc from start to end. An arc of 2 pi or more is the full range.
  kcAngleRange(kcRadian start, kcRadian end);

  static kcAngleRange FullAngleRange() { return kcAngleRange(eFull); }
  static kcAngleRange EmptyAngleRange() { return kcAngleRange(eEmpty); }

  Kind range() const { return kind_; }
  bool isEmpty() const { return kind_ == eEmpty; }
  bool isFull() const { return kind_ == eFull; }
  kcRadian start() const { return start_; }
  kcRadian end() const { return end_; }
  // Whether the angle lies in the range (ends included).
  bool contains(kcRadian a) const;

  bool operator==(const kcAngleRange& o) const {
    return kind_ == o.kind_ && (kind_ != eArc || (start_ == o.start_ && end_ == o.end_));
  }
  bool operator!=(const kcAngleRange& o) const { return !(*this == o); }

 private:
  explicit kcAngleRange(Kind k) : kind_(k) {}
  friend kcArchive& operator||(kcArchive& ar, kcAngleRange& r);
  Kind kind_ = eFull;
  kcRadian start_;
  kcRadian end_;
};
