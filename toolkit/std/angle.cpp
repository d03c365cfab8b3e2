#include "toolkit/std/angle.h"

kcAngleRange::kcAngleRange(kcRadian start, kcRadian end) {
  double span = end.toDouble() - start.toDouble();
  if (!(std::fabs(span) < 2.0 * std::numbers::pi)) {
    kind_ = eFull;  // a whole turn or more (or a NaN end, which cannot bound anything)
    return;
  }
  kind_ = eArc;
  start_ = start.norm();
  end_ = end.norm();
}

bool kcAngleRange::contains(kcRadian a) const {
  if (kind_ == eEmpty) return false;
  if (kind_ == eFull) return true;
  double v = a.norm().toDouble();
  double s = start_.toDouble(), e = end_.toDouble();
  return s <= e ? (v >= s && v <= e) : (v >= s || v <= e);
}
