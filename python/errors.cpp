// The library's typed errors as Python exception classes.
//
// kcalib.Error is the base of every library failure; each leaf class carries the C++ leaf's
// name without its family (kcCalibDefs::TooFewDotsFound -> kcalib.TooFewDotsFound). The two
// families both have a BadParam; in Python they are one class, told apart by .number and
// .type. Every instance has .number (the 32-bit error number), .message (the library's
// message, possibly empty) and .type (the full C++ class name); str() is the message, or
// the class name when the message is empty.
#include <map>
#include <type_traits>

#include "kcalib/calib.h"
#include "kcalib/calibftr.h"
#include "python/module.h"
#include "toolkit/std/timeout.h"

namespace {

// Classes by error number. The references are held for the life of the process: the
// classes live as long as the module, which is never unloaded.
std::map<std::uint32_t, PyObject*>& classes() {
  static std::map<std::uint32_t, PyObject*> byNumber;
  return byNumber;
}
PyObject* errorBase = nullptr;

template <class Leaf>
std::uint32_t numberOf() {
  if constexpr (std::is_default_constructible_v<Leaf>)
    return Leaf().errorNumber();
  else
    return Leaf(std::string()).errorNumber();
}

std::string hex(std::uint32_t n) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08x", n);
  return s;
}

PyObject* defineClass(py::module_& m, const char* name, const std::string& doc, PyObject* bases) {
  const std::string qualified = std::string("kcalib.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc.c_str(), bases, nullptr);
  if (!cls) throw py::error_already_set();
  m.add_object(name, py::reinterpret_borrow<py::object>(cls));
  return cls;
}

// A C++ error class: its name and number.
struct Leaf {
  const char* name;
  std::uint32_t number;
};
template <class L>
Leaf leaf() {
  return {L::kName, numberOf<L>()};
}

// A Python class for C++ leaves of one short name.
void defineLeaf(py::module_& m, const char* name, const std::string& meaning,
                std::initializer_list<Leaf> leaves, PyObject* extraBase = nullptr) {
  std::string doc = meaning + "\n\nRaised for:";
  for (const Leaf& l : leaves) doc += std::string("\n    ") + l.name + " (number " + hex(l.number) + ")";
  py::tuple bases = extraBase ? py::make_tuple(py::handle(errorBase), py::handle(extraBase))
                              : py::make_tuple(py::handle(errorBase));
  PyObject* cls = defineClass(m, name, doc, bases.ptr());
  for (const Leaf& l : leaves) classes()[l.number] = cls;
}

// Sets the Python error for a library exception.
void setError(const kcException& e) {
  const auto it = classes().find(e.errorNumber());
  PyObject* cls = it != classes().end() ? it->second : errorBase;
  py::object inst = py::reinterpret_borrow<py::object>(cls)(py::str(e.what()));
  inst.attr("number") = py::int_(e.errorNumber());
  inst.attr("message") = py::str(e.message());
  inst.attr("type") = py::str(e.typeName());
  PyErr_SetObject(cls, inst.ptr());
}

}  // namespace

void kfDefineErrors(py::module_& m) {
  using G = kcCalibDefs;
  using V = kcCalib2VertexFeatureDefs;
  errorBase = defineClass(m, "Error",
                          "Base of every failure the library reports.\n\n"
                          "Attributes:\n"
                          "    number   the library's 32-bit error number (int), the same in every release\n"
                          "    message  the library's message (str; empty for several errors)\n"
                          "    type     the C++ class name, e.g. 'kcCalibDefs::TooFewDotsFound'\n\n"
                          "str(error) is the message, or the class name when the message is empty.\n"
                          "Errors without a class of their own (rare toolkit failures) are raised as\n"
                          "Error itself; .type names them.",
                          PyExc_Exception);

  defineLeaf(m, "BadParam",
             "The library refused a parameter or a combination of parameters; the message names the rule. "
             "Also a ValueError.",
             {leaf<G::BadParam>(), leaf<V::BadParam>()}, PyExc_ValueError);
  defineLeaf(m, "TooFewDotsFound",
             "Grid calibration: fewer than 3 dots were found (wrong polarity, dots too small, no dot grid in "
             "the image, or area ratios that refuse the dots' shape).",
             {leaf<G::TooFewDotsFound>()});
  defineLeaf(
      m, "GridAngleTooLarge",
      "Grid calibration: the grid is turned too far (about 45 degrees) in the image; turn the plate or "
      "the camera to within about 35 degrees.",
      {leaf<G::GridAngleTooLarge>()});
  defineLeaf(
      m, "BadCorrespondence",
      "Grid calibration: no grid pitch or pair of grid axes could be found among the dots (a single row "
      "of dots, say).",
      {leaf<G::BadCorrespondence>()});
  defineLeaf(m, "InvalidMap",
             "Grid calibration: the fitted transform is unusable (singular, an absurd scale, or too few dots "
             "for the polynomial's order).",
             {leaf<G::InvalidMap>()});
  defineLeaf(m, "MarkerNotFound", "Grid calibration: a marker position was asked for but none was found.",
             {leaf<G::MarkerNotFound>()});
  defineLeaf(
      m, "FailedCorrespondence",
      "Checkerboard: no vertex could be found or labelled (no board, tiles too small or too blurred, too "
      "little contrast).",
      {leaf<V::FailedCorrespondence>()});
  defineLeaf(m, "FiducialNotFound", "Checkerboard, label='fiducial': the fiducial target was not found.",
             {leaf<V::FiducialNotFound>()});
  defineLeaf(m, "DataMatrixNotFound", "Checkerboard, DataMatrix labels: no usable symbol was found.",
             {leaf<V::DataMatrixNotFound>()});
  defineLeaf(m, "DataMatrixDecodeError",
             "Checkerboard, DataMatrix labels: symbols were found but none decoded.",
             {leaf<V::DataMatrixDecodeError>()});
  defineLeaf(m, "DataMatrixParseError",
             "Checkerboard, DataMatrix labels: no symbol's text is in the payload format of the label mode.",
             {leaf<V::DataMatrixParseError>()});
  defineLeaf(m, "NotComputed", "A result was read before it was computed (a bug in kcalib).",
             {leaf<V::NotComputed>()});
  defineLeaf(m, "Expired", "A time limit expired during the call. Also a TimeoutError.",
             {{"kcTimeout::Expired", kcToolkitError::eExpired}}, PyExc_TimeoutError);
  defineLeaf(m, "Aborted", "The call was aborted.", {{"kcAttention::Aborted", kcToolkitError::eAborted}});
  defineLeaf(
      m, "AssertionFailure",
      "A broken internal invariant: a bug in kcalib, never a result. Please report it with the image and "
      "the arguments.",
      {{"kcAssertionFailure", kcToolkitError::eAssertion}});

  // Library exceptions escaping any function of the module become these classes; the rest
  // (std::bad_alloc as MemoryError, say) keep pybind11's translation.
  py::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const kcException& e) {
      setError(e);
    }
  });
}

void kfCallReleased(const std::function<void()>& call) {
  // The exception, if any, leaves after the lock is taken back (the guard's destructor), and
  // the translator above turns it into a Python exception.
  py::gil_scoped_release release;
  call();
}
