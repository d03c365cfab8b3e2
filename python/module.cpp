// The Python module kcalib: the two services on numpy arrays, and an image reader.
#include "python/module.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kcalib/version.h"
#include "toolkit/diag/export/imageio.h"

namespace {

const char* kModuleDoc = R"(kcalib: camera calibration from images of dot grids and checkerboards.

    kcalib.checker(image, pitch=..., label=..., ...)  checkerboard vertices with plate positions
    kcalib.grid(image, pitch, type=..., ...)          dot-grid calibration: transform, residuals
    kcalib.read_image(path)                           an image file as a 2-D uint8 grey array

Images are 2-D numpy arrays of dtype uint8 (colour arrays are converted to grey). Results
hold numpy arrays: image_points (N x 2, pixels), plate_points (N x 2, plate units), and more.
Failures raise kcalib.Error subclasses carrying the library's .number and .message.

Pixel convention: pixel (i, j) (column i, row j) covers [i, i+1) x [j, j+1), so its centre is
(i + 0.5, j + 0.5); y grows downwards. OpenCV puts pixel centres at integer coordinates:
subtract 0.5 from image points before cv2.calibrateCamera (see kcalib.checker's help).)";

const char* kReadImageDoc = R"(Reads an image file (PNG, JPEG, BMP, PGM or PPM) as a 2-D uint8 grey array.

Colour is converted to grey with the luma weights 0.30, 0.59, 0.11 (the same conversion that
kcalib.grid and kcalib.checker apply to colour arrays), an alpha channel is dropped, 16-bit
samples are scaled to 8 bits. Raises FileNotFoundError when there is no such file and OSError
when it cannot be read or decoded.)";

// Converts the argument through os.fspath, so str and path-like objects are accepted, then works
// in two phases: file access and decoding with the interpreter lock released, and raising or
// building the result with it held.
py::array_t<std::uint8_t> readImage(const py::object& pathArg) {
  const std::string path = py::str(py::module_::import("os").attr("fspath")(pathArg));
  kcPelBuffer<unsigned char> image;
  std::string failure;
  bool missing = false;
  {
    // Nothing inside this scope touches Python objects; a library failure is kept as text because
    // a Python exception can only be raised once the lock is held again.
    py::gil_scoped_release release;
    std::error_code ec;
    // The error_code overload does not throw; when the check itself fails, exists returns false
    // and the file is reported as missing.
    missing = !std::filesystem::exists(path, ec);
    if (!missing) {
      try {
        image = kfReadImageGrey(path);
      } catch (const kcException& e) {
        failure = e.message();
      }
    }
  }
  if (missing || !failure.empty()) {
    // FileNotFoundError(errno, strerror, filename), as open() raises it; OSError(message).
    py::object error = missing ? py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
                                     ENOENT, std::strerror(ENOENT), path)
                               : py::reinterpret_borrow<py::object>(PyExc_OSError)(failure);
    // Sets the built instance as the pending exception under its own type, so its errno and
    // filename survive into Python.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
  }
  // The copy into a numpy array is made while the lock is held.
  return kfImageArray(image);
}

}  // namespace

PYBIND11_MODULE(kcalib, m) {
  m.doc() = kModuleDoc;
  m.attr("__version__") = KCALIB_VERSION_STRING;
  kfDefineErrors(m);
  kfDefineGrid(m);
  kfDefineChecker(m);
  m.def("read_image", &readImage, kReadImageDoc, py::arg("path"));
}
