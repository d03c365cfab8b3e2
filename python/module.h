// Pieces shared by the files of the Python module: images from numpy arrays, numpy arrays
// from point lists, argument parsing and the translation of library errors.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"

namespace py = pybind11;

// ---- images (image.cpp) ----

// An image argument, checked while the interpreter lock is held: where its pixels are and
// how to walk them. Building the grey image the library reads (image()) needs no lock, so
// that colour conversion and copies run with the lock released too.
class kc_PyImage {
 public:
  // Checks obj: a numpy array (or anything numpy.asarray takes without copying) of dtype
  // uint8, 2-D grey (H x W) or colour (H x W x 1, 3 or 4). TypeError for another dtype,
  // ValueError for another shape, an empty image or one too large for the library.
  explicit kc_PyImage(const py::handle& obj, const char* name = "image");

  // The grey image: a view of the array's own pixels when its rows are walkable (each row
  // contiguous, rows in order), otherwise a grey copy. Call without the interpreter lock
  // if wanted; the array stays alive as long as this object.
  kcPelBuffer_const<unsigned char> image() const;
  // Whether image() views the caller's pixels (no copy).
  bool isView() const;

 private:
  py::array array_;
  const unsigned char* data_ = nullptr;
  int width_ = 0, height_ = 0, channels_ = 1;
  std::ptrdiff_t rowStride_ = 0, colStride_ = 0, chanStride_ = 0;  // in bytes
};

// ---- arrays ----

// N x 2 float64 array of points.
py::array_t<double> kfPointArray(const std::vector<kcVector<2>>& points);
// N x 2 float64 array from a function giving point k.
py::array_t<double> kfPointArray(std::size_t n, const std::function<kcVector<2>(std::size_t)>& point);
// N float64 array.
py::array_t<double> kfDoubleArray(const std::vector<double>& values);
// Points from an N x 2 (or a single 2-element) array-like of numbers; ValueError otherwise.
std::vector<kcVector<2>> kfPointsFromArray(const py::handle& obj, const char* name, bool& single);
// H x W uint8 array holding a copy of the image's window.
py::array_t<std::uint8_t> kfImageArray(const kcPelBuffer_const<unsigned char>& image);

// ---- arguments ----

// A number (used for both axes) or a pair of numbers; TypeError otherwise. The values are
// not range-checked here.
kcVector<2> kfPairArg(const py::handle& obj, const char* name);
// One of the given words; ValueError naming the argument and the choices otherwise.
int kfChoiceArg(const std::string& value, const char* name, const std::vector<std::string>& choices);

// ---- errors (errors.cpp) ----

// Creates the exception classes in the module.
void kfDefineErrors(py::module_& m);
// Runs call with the interpreter lock released; a library exception becomes the matching
// Python exception (with .number, .message and .type), others pybind11's usual ones.
void kfCallReleased(const std::function<void()>& call);

// ---- the services ----
void kfDefineGrid(py::module_& m);
void kfDefineChecker(py::module_& m);
