// Images from numpy arrays, and the small array conversions the services share.
#include <cstring>
#include <sstream>

#include "python/module.h"

namespace {

// A read-only view of pixels the library does not own: the caller's numpy array. Pel
// buffers are views already (copies share the pixels); this one merely starts from memory
// that someone else keeps alive, for the length of one library call.
class kc_PelView : public kcPelBuffer_const<unsigned char> {
 public:
  kc_PelView(const unsigned char* data, int width, int height, std::ptrdiff_t rowStride) {
    data_ = const_cast<unsigned char*>(data);  // read only through kcPelBuffer_const
    stride_ = rowStride;
    rootW_ = w_ = width;
    rootH_ = h_ = height;
  }
};

// Grey from red, green and blue with the luma weights 0.30, 0.59, 0.11 in eighths of a
// 256th, exactly as the image-file reader converts colour files, so that an array read
// from a colour file and the same file read by kcalib.read_image give the same grey.
inline unsigned char luma(unsigned r, unsigned g, unsigned b) {
  return static_cast<unsigned char>((r * 77 + g * 150 + b * 29) >> 8);
}

std::string shapeText(const py::array& a) {
  std::ostringstream s;
  s << '(';
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s << (d ? ", " : "") << a.shape(d);
  s << (a.ndim() == 1 ? ",)" : ")");
  return s.str();
}

}  // namespace

kc_PyImage::kc_PyImage(const py::handle& obj, const char* name) {
  if (py::isinstance<py::array>(obj))
    array_ = py::reinterpret_borrow<py::array>(obj);
  else
    array_ = py::module_::import("numpy").attr("asarray")(obj);
  const py::dtype dt = array_.dtype();
  if (dt.kind() != 'u' || dt.itemsize() != 1)
    throw py::type_error(std::string(name) + " must be an array of dtype uint8 (8-bit grey or colour), not " +
                         std::string(py::str(py::handle(dt))) +
                         "; scale it to 0..255 first, e.g. numpy.clip(a, 0, 255).astype(numpy.uint8)");
  const py::ssize_t nd = array_.ndim();
  if (nd == 3) channels_ = static_cast<int>(array_.shape(2));
  if (!(nd == 2 || (nd == 3 && (channels_ == 1 || channels_ == 3 || channels_ == 4))))
    throw py::value_error(std::string(name) +
                          " must be 2-D (height x width, grey) or height x width x 3 or 4 (RGB or RGBA "
                          "colour), not of shape " +
                          shapeText(array_));
  const py::ssize_t h = array_.shape(0), w = array_.shape(1);
  if (h == 0 || w == 0)
    throw py::value_error(std::string(name) + " is empty (shape " + shapeText(array_) + ")");
  if (w > kcPelMaxSide || h > kcPelMaxSide || std::int64_t(w) * h > kcPelMaxPels)
    throw py::value_error(std::string(name) + " of shape " + shapeText(array_) + " is too large: at most " +
                          std::to_string(kcPelMaxSide) + " pixels on a side and " +
                          std::to_string(kcPelMaxPels) + " pixels");
  width_ = static_cast<int>(w);
  height_ = static_cast<int>(h);
  data_ = static_cast<const unsigned char*>(array_.data());
  rowStride_ = array_.strides(0);
  colStride_ = array_.strides(1);
  chanStride_ = nd == 3 ? array_.strides(2) : 0;
  // A stride along an axis of length 1 is never used; numpy leaves it arbitrary.
  if (height_ == 1) rowStride_ = width_;
  if (width_ == 1) colStride_ = 1;
}

bool kc_PyImage::isView() const { return channels_ == 1 && colStride_ == 1 && rowStride_ >= width_; }

namespace {

// One row of packed colour pixels (Step bytes apart, channels adjacent) to grey: the
// constant step lets the compiler vectorise the usual RGB and RGBA layouts.
template <int Step>
void lumaRow(const unsigned char* s, unsigned char* d, int width) {
  for (int x = 0; x < width; ++x, s += Step) d[x] = luma(s[0], s[1], s[2]);
}

}  // namespace

kcPelBuffer_const<unsigned char> kc_PyImage::image() const {
  if (isView()) return kc_PelView(data_, width_, height_, rowStride_);
  kcPelBuffer<unsigned char> grey(width_, height_);
  for (int y = 0; y < height_; ++y) {
    const unsigned char* s = data_ + y * rowStride_;
    unsigned char* d = grey.rowPointer(y);
    if (channels_ == 1) {
      for (int x = 0; x < width_; ++x, s += colStride_) d[x] = *s;
    } else if (chanStride_ == 1 && colStride_ == 3) {
      lumaRow<3>(s, d, width_);
    } else if (chanStride_ == 1 && colStride_ == 4) {
      lumaRow<4>(s, d, width_);
    } else {
      for (int x = 0; x < width_; ++x, s += colStride_) d[x] = luma(s[0], s[chanStride_], s[2 * chanStride_]);
    }
  }
  return grey;
}

py::array_t<double> kfPointArray(std::size_t n, const std::function<kcVector<2>(std::size_t)>& point) {
  py::array_t<double> a({static_cast<py::ssize_t>(n), py::ssize_t(2)});
  auto r = a.mutable_unchecked<2>();
  for (std::size_t k = 0; k < n; ++k) {
    const kcVector<2> p = point(k);
    r(k, 0) = p.x();
    r(k, 1) = p.y();
  }
  return a;
}

py::array_t<double> kfPointArray(const std::vector<kcVector<2>>& points) {
  return kfPointArray(points.size(), [&](std::size_t k) { return points[k]; });
}

py::array_t<double> kfDoubleArray(const std::vector<double>& values) {
  py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
  if (!values.empty()) std::memcpy(a.mutable_data(), values.data(), values.size() * sizeof(double));
  return a;
}

std::vector<kcVector<2>> kfPointsFromArray(const py::handle& obj, const char* name, bool& single) {
  // ensure() converts (numbers of any type, lists) and gives a null handle when it cannot.
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(obj);
  if (!a) throw py::type_error(std::string(name) + " must be an array of numbers");
  single = a.ndim() == 1;
  if (!((a.ndim() == 2 && a.shape(1) == 2) || (a.ndim() == 1 && a.shape(0) == 2)))
    throw py::value_error(std::string(name) + " must be N x 2 (or one point of 2), not of shape " +
                          shapeText(a));
  const double* d = a.data();
  const std::size_t n = single ? 1 : static_cast<std::size_t>(a.shape(0));
  std::vector<kcVector<2>> pts(n);
  for (std::size_t k = 0; k < n; ++k) pts[k] = kcVector<2>(d[2 * k], d[2 * k + 1]);
  return pts;
}

py::array_t<std::uint8_t> kfImageArray(const kcPelBuffer_const<unsigned char>& image) {
  if (!image.isBound()) return py::array_t<std::uint8_t>(std::vector<py::ssize_t>{0, 0});
  py::array_t<std::uint8_t> a(
      {static_cast<py::ssize_t>(image.height()), static_cast<py::ssize_t>(image.width())});
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(a.mutable_data(y, 0), image.rowPointer(y), static_cast<std::size_t>(image.width()));
  return a;
}

kcVector<2> kfPairArg(const py::handle& obj, const char* name) {
  auto number = [&](const py::handle& h) {
    // Anything numeric that is not a bool (True as a pitch of 1 is surely a mistake).
    if (py::isinstance<py::bool_>(h) ||
        !(py::isinstance<py::int_>(h) || py::isinstance<py::float_>(h) || py::hasattr(h, "__float__")))
      throw py::type_error(std::string(name) + " must be a number or a pair of numbers, not " +
                           std::string(py::str(py::type::handle_of(h).attr("__name__"))));
    return h.cast<double>();
  };
  // Arrays first: they are sequences too, but their rows are not numbers.
  if (py::isinstance<py::array>(obj) && py::reinterpret_borrow<py::array>(obj).ndim() > 0) {
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1 || a.shape(0) != 2)
      throw py::type_error(std::string(name) +
                           " must be a number or a pair of numbers, not an array of shape " + shapeText(a));
    return {number(a[py::int_(0)]), number(a[py::int_(1)])};
  }
  if (py::isinstance<py::sequence>(obj) && !py::isinstance<py::str>(obj)) {
    py::sequence s = py::reinterpret_borrow<py::sequence>(obj);
    if (s.size() != 2)
      throw py::type_error(std::string(name) + " must be a number or a pair of numbers, not a sequence of " +
                           std::to_string(s.size()));
    return {number(s[0]), number(s[1])};
  }
  const double v = number(obj);
  return {v, v};
}

int kfChoiceArg(const std::string& value, const char* name, const std::vector<std::string>& choices) {
  for (std::size_t k = 0; k < choices.size(); ++k)
    if (choices[k] == value) return static_cast<int>(k);
  std::string list;
  for (std::size_t k = 0; k < choices.size(); ++k)
    list += (k ? (k + 1 == choices.size() ? " or " : ", ") : "") + ("'" + choices[k] + "'");
  throw py::value_error(std::string(name) + " must be " + list + ", not '" + value + "'");
}
