/*
 * Implements the base exception's text, name and archiving, the assertion and status leaves, and a
 * mutex-guarded table from C-layer facility to converter. what() builds its text from message_,
 * which subclasses override, and falls back to typeName, which prefers persistentClassName over
 * the demangled C++ name. kfThrowExceptionOnFailure finds a converter under the lock, calls it
 * after releasing the lock, and throws kcStatusFailure if the converter returns.
 */
#include "toolkit/std/exception.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <typeinfo>

#include "toolkit/std/archive.h"

kcException::~kcException() = default;

void kcException::message_(std::ostream&) const {}

std::string kcException::message() const {
  std::ostringstream os;
  message_(os);
  return os.str();
}

std::string kcException::typeName() const {
  std::string name = persistentClassName();
  if (!name.empty()) return name;
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as deleter; on failure status is
  // nonzero and the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

const char* kcException::what() const noexcept {
  // Built on each call: message_ may depend on state that changed since the last one.
  // The text lives in the object, so the pointer stays valid as long as the exception.
  try {
    what_ = message();
    if (what_.empty()) what_ = typeName();
  } catch (...) {
    // what() is noexcept, so a throw while building the text (such as bad_alloc) yields a fixed
    // literal.
    return "kcException";
  }
  return what_.c_str();
}

void kcException::dispatchSerialize(kcArchive& ar) {
  streamVersioned(ar, sizeof(kcException), 0, [&](unsigned char version) {
    if (version != 0) throw kcArchive::UnknownVersion("kcException", 0);
    kcPersistent::dispatchSerialize(ar);
  });
}

kcExceptionWithString::~kcExceptionWithString() = default;

void kcExceptionWithString::message_(std::ostream& os) const { os << str_; }

// "src/img/fit.cpp" gives "fit.cpp"; a path without a slash is kept whole and a null file gives
// "".
static std::string baseName(const char* file) {
  std::string f(file ? file : "");
  auto slash = f.find_last_of('/');
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

kcAssertionFailure::kcAssertionFailure(const char* expr, const char* file, int line)
    : kc_ExceptionLeaf("assertion failed: " + std::string(expr ? expr : "") + " (" + baseName(file) + ":" +
                       std::to_string(line) + ")"),
      file_(baseName(file)),
      line_(line) {}

void kstd_assertFailed_(const char* expr, const char* file, int line) {
  throw kcAssertionFailure(expr, file, line);
}

static std::string statusText(std::int32_t status) {
  char buf[64];
  // The cast prints the two's-complement bits, so 0x80000de1 reads as "C-layer status 0x80000de1".
  std::snprintf(buf, sizeof buf, "C-layer status 0x%08x", static_cast<unsigned>(status));
  return buf;
}

kcStatusFailure::kcStatusFailure(std::int32_t status)
    : kc_ExceptionLeaf(statusText(status)), status_(status) {}

namespace {
struct Converters {
  std::mutex mutex;
  std::map<int, kcExceptionConverter> byFacility;
};
Converters& converters() {
  // A function-local static is built on first use, so registrations made from other static
  // initialisers find it constructed.
  static Converters c;
  return c;
}
}  // namespace

void kfRegisterExceptionConverter(int facility, kcExceptionConverter converter) {
  Converters& c = converters();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Registering a facility again replaces its earlier converter.
  c.byFacility[facility] = converter;
}

void kfThrowExceptionOnFailure(std::int32_t status) {
  if (!kfStatusFailed(status)) return;
  kcExceptionConverter conv = nullptr;
  {
    Converters& c = converters();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto it = c.byFacility.find(kfStatusFacility(status));
    if (it != c.byFacility.end()) conv = it->second;
  }
  // Called outside the lock, so a converter that throws or registers another converter does not
  // hold the mutex.
  if (conv) conv(status);
  throw kcStatusFailure(status);
}
