#include "render/json.h"

kcJson kfJsonVector(const kcVector<2>& v) { return kcJson::array({v.x(), v.y()}); }

kcJson kfJsonXform(const kcXform<2>& x) {
  const kcMatrix<2>& m = x.matrix();
  return {{"matrix", {{m.element(0, 0), m.element(0, 1)}, {m.element(1, 0), m.element(1, 1)}}},
          {"translation", kfJsonVector(x.trans())}};
}

std::string kfJsonText(const kcJson& j) {
  // The serializer writes null for NaN and infinities; strings from images (decoded symbol
  // text) may hold any bytes, which the default handler would refuse with an exception.
  return j.dump(-1, ' ', false, kcJson::error_handler_t::replace);
}
