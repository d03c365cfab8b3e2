// Pel buffers: images of 8- to 32-bit integer or double pixels.
//
// A buffer is a view: copies share the pixels by reference (kfPelCopy makes a deep
// copy). A buffer has a root image (the allocation) and a window into it; positions are
// image coordinates, in which the window's upper-left pixel sits at offset(). Pixel
// (i, j) covers [i, i + 1) x [j, j + 1), so its centre is (i + 0.5, j + 0.5); y grows
// downwards. Each buffer also carries a client-from-image transform (the identity when
// none was attached); copies get their own handle, so attaching a transform to one view
// never changes another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "toolkit/std/exception.h"
#include "toolkit/std/largearray.h"
#include "toolkit/std/rect.h"
#include "toolkit/std/xform2.h"

class kcPel {
 public:
  // An operation needs a bound buffer and got an unbound one.
  class UnboundWindow
      : public kc_ExceptionLeaf<UnboundWindow, kcExceptionWithString, kcToolkitError::eUnboundWindow> {
   public:
    UnboundWindow() : kc_ExceptionLeaf("the pel buffer is not bound to an image") {}
  };
  // A window that does not lie inside the root image, or a size that cannot be allocated.
  class BadWindow : public kc_ExceptionLeaf<BadWindow, kcExceptionWithString, kcToolkitError::eBadWindow> {
   public:
    explicit BadWindow(const std::string& what) : kc_ExceptionLeaf(what) {}
  };
};

// The limits of every image type of the toolkit (pel buffers of any pixel type, run-length
// images, images read from files), checked before anything is allocated:
// - kcPelMaxSide: the largest width or height;
// - kcPelMaxPels: the largest pixel count, 2^28 (16384 x 16384). Working memory grows with
//   it (the services hold a few tens of bytes per pixel), and 32-bit counts and run
//   lengths over a whole image cannot overflow below it;
// - kcPelMaxCoord: every image coordinate of a buffer's root image (its offset and its far
//   end) lies within +-kcPelMaxCoord. The slack of 2^17 up to the range of int lets any
//   operation look a full side beyond an image without overflowing.
inline constexpr int kcPelMaxSide = 1 << 16;
inline constexpr std::int64_t kcPelMaxPels = std::int64_t(1) << 28;
inline constexpr int kcPelMaxCoord = 0x7FFFFFFF - (1 << 17);
// Whether a width x height image is within kcPelMaxSide and kcPelMaxPels.
inline bool kfPelSizeFits(std::int64_t width, std::int64_t height) {
  return width >= 0 && height >= 0 && width <= kcPelMaxSide && height <= kcPelMaxSide &&
         width * height <= kcPelMaxPels;
}
// Whether an image of that size with its upper-left pel at (x, y) lies within
// +-kcPelMaxCoord.
inline bool kfPelPlacementFits(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return x >= -kcPelMaxCoord && y >= -kcPelMaxCoord && x + width <= kcPelMaxCoord &&
         y + height <= kcPelMaxCoord;
}

// Throw kcPel::BadWindow with a message that gives the values (out of line: the templates
// below stay free of string formatting).
[[noreturn]] void kf_PelThrowBadOffset(int x, int y);
[[noreturn]] void kf_PelThrowBadSize(int width, int height);

template <class T>
class kcPelBuffer;

// A read-only view of an image.
template <class T>
class kcPelBuffer_const {
 public:
  using value_type = T;

  // An unbound buffer.
  kcPelBuffer_const() = default;
  // A view of pixels the caller owns, which must outlive the view and every copy of it:
  // root pixel (0, 0) at data, rows stride elements apart (negative for rows stored bottom
  // up), offset (0, 0). BadWindow for a null pointer or a negative or too large size.
  static kcPelBuffer_const borrow(const T* data, std::ptrdiff_t stride, int width, int height);

  bool isBound() const { return data_ != nullptr; }
  int width() const { return w_; }
  int height() const { return h_; }
  // Image coordinates of the window's upper-left pixel.
  int offsetX() const { return rootX_ + winX_; }
  int offsetY() const { return rootY_ + winY_; }
  kcVector<2> offset() const { return {double(offsetX()), double(offsetY())}; }
  // The window in image coordinates.
  kcPelRect window() const { return {offsetX(), offsetY(), w_, h_}; }
  // The whole root image in image coordinates.
  kcPelRect rootWindow() const { return {rootX_, rootY_, rootW_, rootH_}; }
  // Elements from one row to the next.
  std::ptrdiff_t rowUpdate() const { return stride_; }

  // Restricts the view to a window given in image coordinates; it must lie inside the
  // root image (BadWindow otherwise).
  void window(int x, int y, int width, int height);
  void window(const kcPelRect& r) { window(r.x(), r.y(), r.width(), r.height()); }
  // Makes the whole root image the window again.
  void resetWindow() {
    winX_ = 0;
    winY_ = 0;
    w_ = rootW_;
    h_ = rootH_;
  }
  // Gives the window's upper-left pixel the image coordinates (x, y) without moving
  // any pixel (every image coordinate of the buffer shifts by the same amount). BadWindow
  // (the buffer unchanged) when a coordinate of the root image would leave
  // +-kcPelMaxCoord.
  void offset(int x, int y);

  // Pointer to the pixel at image coordinates (x, y); the caller keeps (x, y) inside
  // the root image.
  const T* pointToPel(int x, int y) const {
    return data_ + (std::ptrdiff_t(y - rootY_) * stride_ + (x - rootX_));
  }
  // Pointer to the first pixel of window row r (0 = top row of the window).
  const T* rowPointer(int r) const { return data_ + (std::ptrdiff_t(winY_ + r) * stride_ + winX_); }
  T pel(int x, int y) const { return *pointToPel(x, y); }

  // The attached client-from-image transform (pixel to client).
  kcPtrHandle<kc2XformBase> clientFromImageXformBase() const;
  // Its affine form; kcBadArgument when the attached transform is not linear.
  kcXform<2> clientFromImageXform() const;
  // The inverse of the affine client-from-image transform.
  kcXform<2> imageFromClientXform() const { return clientFromImageXform().inverse(); }
  void clientFromImageXformBase(const kcPtrHandle<kc2XformBase>& x) { xform_ = x; }
  void clientFromImageXform(const kcXform<2>& x);

 protected:
  friend class kcPelBuffer<T>;
  template <class U>
  friend class kcPelBuffer_const;

  std::shared_ptr<T> storage_;  // owns the allocation; shared by every view
  T* data_ = nullptr;           // root pixel (0, 0)
  std::ptrdiff_t stride_ = 0;
  int rootW_ = 0, rootH_ = 0;        // root image size
  int rootX_ = 0, rootY_ = 0;        // image coordinates of root pixel (0, 0)
  int winX_ = 0, winY_ = 0;          // window position within the root
  int w_ = 0, h_ = 0;                // window size
  kcPtrHandle<kc2XformBase> xform_;  // null: identity
};

// A writable view of an image.
template <class T>
class kcPelBuffer : public kcPelBuffer_const<T> {
 public:
  // An unbound buffer.
  kcPelBuffer() = default;
  // A new image of the given size, offset (0, 0), rows aligned to alignBytes (a power of
  // two; 0 or 1 packs the rows). Pixels are not initialised. BadWindow for a negative or
  // too large size.
  kcPelBuffer(int width, int height, int alignBytes = 0);

  T* pointToPel(int x, int y) const { return const_cast<T*>(kcPelBuffer_const<T>::pointToPel(x, y)); }
  T* rowPointer(int r) const { return const_cast<T*>(kcPelBuffer_const<T>::rowPointer(r)); }
  void pel(int x, int y, T v) const { *pointToPel(x, y) = v; }
  T pel(int x, int y) const { return kcPelBuffer_const<T>::pel(x, y); }
};

// A deep copy of the window (new root image of the window's size) with the same offset
// and client transform.
template <class T>
kcPelBuffer<T> kfPelCopy(const kcPelBuffer_const<T>& src);
// Copies src's window into dst's window; both must have the same size.
template <class T>
void kfPelCopy(const kcPelBuffer_const<T>& src, const kcPelBuffer<T>& dst);
// Sets every pixel of the window to v.
template <class T>
void kfPelSet(const kcPelBuffer<T>& dst, T v);

// Maps every pixel of src through a 256-entry table into dst (same window size).
void kfPelMap(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
              const std::uint8_t table[256]);
// 256-bin histogram of the window.
void kfPelHistogram(const kcPelBuffer_const<std::uint8_t>& src, std::uint32_t hist[256]);

// Pixel-wise subtraction a - b over the common size, with a mode:
enum class kePelSubMode : int {
  eWrap = 0,          // (a - b) mod 256
  eAbsolute = 1,      // |a - b|
  eClampReverse = 2,  // max(b - a, 0)
  eClamp = 3,         // max(a - b, 0): what a has above b (the tile recovery's mode)
};
kcPelBuffer<std::uint8_t> kfPelSub(const kcPelBuffer_const<std::uint8_t>& a,
                                   const kcPelBuffer_const<std::uint8_t>& b, int mode);

// ---- implementation ----

template <class T>
void kcPelBuffer_const<T>::window(int x, int y, int width, int height) {
  if (!isBound()) throw kcPel::UnboundWindow();
  // In 64 bits: a window far off the root image must not wrap round into it.
  const std::int64_t rx = std::int64_t(x) - rootX_, ry = std::int64_t(y) - rootY_;
  if (width < 0 || height < 0 || rx < 0 || ry < 0 || rx > rootW_ - width || ry > rootH_ - height)
    throw kcPel::BadWindow("window outside the root image");
  winX_ = int(rx);
  winY_ = int(ry);
  w_ = width;
  h_ = height;
}

template <class T>
void kcPelBuffer_const<T>::offset(int x, int y) {
  const std::int64_t rx = std::int64_t(x) - winX_, ry = std::int64_t(y) - winY_;
  if (!kfPelPlacementFits(rx, ry, rootW_, rootH_)) kf_PelThrowBadOffset(x, y);
  rootX_ = int(rx);
  rootY_ = int(ry);
}

template <class T>
kcPtrHandle<kc2XformBase> kcPelBuffer_const<T>::clientFromImageXformBase() const {
  if (xform_) return xform_;
  return kcPtrHandle<kc2XformBase>(new kc2XformLinear());
}

template <class T>
kcXform<2> kcPelBuffer_const<T>::clientFromImageXform() const {
  return xform_ ? xform_->linearXform() : kcXform<2>();
}

template <class T>
void kcPelBuffer_const<T>::clientFromImageXform(const kcXform<2>& x) {
  xform_ = kcPtrHandle<kc2XformBase>(new kc2XformLinear(x));
}

template <class T>
kcPelBuffer<T>::kcPelBuffer(int width, int height, int alignBytes) {
  if (!kfPelSizeFits(width, height)) kf_PelThrowBadSize(width, height);
  std::ptrdiff_t rowBytes = std::ptrdiff_t(width) * sizeof(T);
  if (alignBytes > 1) rowBytes = (rowBytes + alignBytes - 1) / alignBytes * alignBytes;
  std::ptrdiff_t stride = (rowBytes + sizeof(T) - 1) / sizeof(T);
  if (stride == 0) stride = 1;
  std::size_t n = std::size_t(stride) * std::size_t(height > 0 ? height : 1);
  if constexpr (std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>) {
    kc_LargeArray<T> a = kf_LargeArray<T>(n);
    const kc_LargeArrayDelete<T> del = a.get_deleter();
    this->storage_ = std::shared_ptr<T>(a.release(), del);  // owns it, or frees it and throws
  } else {
    this->storage_ = std::shared_ptr<T>(new T[n], std::default_delete<T[]>());
  }
  this->data_ = this->storage_.get();
  this->stride_ = stride;
  this->rootW_ = this->w_ = width;
  this->rootH_ = this->h_ = height;
}

template <class T>
kcPelBuffer_const<T> kcPelBuffer_const<T>::borrow(const T* data, std::ptrdiff_t stride, int width,
                                                  int height) {
  if (!kfPelSizeFits(width, height)) kf_PelThrowBadSize(width, height);
  if (data == nullptr) throw kcPel::UnboundWindow();
  kcPelBuffer_const v;
  v.data_ = const_cast<T*>(data);  // read through the const view only
  v.stride_ = stride;
  v.rootW_ = v.w_ = width;
  v.rootH_ = v.h_ = height;
  return v;
}

template <class T>
kcPelBuffer<T> kfPelCopy(const kcPelBuffer_const<T>& src) {
  if (!src.isBound()) throw kcPel::UnboundWindow();
  kcPelBuffer<T> dst(src.width(), src.height());
  dst.offset(src.offsetX(), src.offsetY());
  dst.clientFromImageXformBase(src.clientFromImageXformBase());
  kfPelCopy(src, dst);
  return dst;
}

template <class T>
void kfPelCopy(const kcPelBuffer_const<T>& src, const kcPelBuffer<T>& dst) {
  if (!src.isBound() || !dst.isBound()) throw kcPel::UnboundWindow();
  if (src.width() != dst.width() || src.height() != dst.height())
    throw kcPel::BadWindow("kfPelCopy: window sizes differ");
  for (int r = 0; r < src.height(); ++r) {
    const T* s = src.rowPointer(r);
    T* d = dst.rowPointer(r);
    std::copy(s, s + src.width(), d);
  }
}

template <class T>
void kfPelSet(const kcPelBuffer<T>& dst, T v) {
  if (!dst.isBound()) throw kcPel::UnboundWindow();
  for (int r = 0; r < dst.height(); ++r) {
    T* d = dst.rowPointer(r);
    std::fill(d, d + dst.width(), v);
  }
}
