// Exceptions of the toolkit. Every failure is a typed exception derived from
// kcException (itself persistent, so errors can be archived like records).
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <new>
#include <string>

#include "toolkit/std/persistent.h"

class kcException : public kcPersistent, public std::exception {
 public:
  ~kcException() override;

  // A 32-bit number that identifies the error class.
  virtual std::uint32_t errorNumber() const = 0;
  // Deletes this heap object and throws a copy of it by value, as its own type.
  [[noreturn]] virtual void suicideAndRethrow() = 0;

  // The message text (what message_ writes).
  std::string message() const;
  // The readable name of the dynamic type: the registered persistent class name when there
  // is one ("kcCalibDefs::TooFewDotsFound"), else the demangled C++ name
  // ("kcPel::UnboundWindow").
  std::string typeName() const;
  // The message; the type's readable name when the message is empty (several errors carry
  // no text of their own), so that a generic handler always has something to print.
  const char* what() const noexcept override;

  void dispatchSerialize(kcArchive& ar) override;

 protected:
  kcException() = default;
  kcException(const kcException& o) : kcPersistent(o), std::exception(o) {}
  kcException& operator=(const kcException& o) {
    kcPersistent::operator=(o);
    return *this;
  }
  // Writes the message; the base writes nothing.
  virtual void message_(std::ostream& os) const;

 private:
  mutable std::string what_;
};

// An exception that carries its message as a string.
class kcExceptionWithString : public kcException {
 public:
  ~kcExceptionWithString() override;
  const std::string& string() const { return str_; }

 protected:
  explicit kcExceptionWithString(std::string s) : str_(std::move(s)) {}
  kcExceptionWithString(const kcExceptionWithString&) = default;
  kcExceptionWithString& operator=(const kcExceptionWithString&) = default;
  void message_(std::ostream& os) const override;

 private:
  std::string str_;
};

// Helper for leaf exception classes: errorNumber and suicideAndRethrow.
template <class Derived, class Base, std::uint32_t Number>
class kc_ExceptionLeaf : public Base {
 public:
  using Base::Base;
  std::uint32_t errorNumber() const override { return Number; }
  [[noreturn]] void suicideAndRethrow() override {
    Derived local(static_cast<const Derived&>(*this));
    delete this;
    throw local;
  }
};

// Toolkit error numbers (module errors use their own range).
namespace kcToolkitError {
inline constexpr std::uint32_t eAssertion = 0x10000001;       // kcAssertionFailure
inline constexpr std::uint32_t eUnboundWindow = 0x10000010;   // kcPel::UnboundWindow
inline constexpr std::uint32_t eBadWindow = 0x10000011;       // kcPel::BadWindow
inline constexpr std::uint32_t eUnknownVersion = 0x10000020;  // kcArchive::UnknownVersion
inline constexpr std::uint32_t eCorrupt = 0x10000021;         // kcArchive::Corrupt
inline constexpr std::uint32_t eUnknownClass = 0x10000022;    // kcArchive::UnknownClass
inline constexpr std::uint32_t eExpired = 0x10000030;         // kcTimeout::Expired
inline constexpr std::uint32_t eAborted = 0x10000031;         // kcAttention::Aborted
inline constexpr std::uint32_t eStatus = 0x10000040;          // kcStatusFailure
inline constexpr std::uint32_t eMath = 0x10000050;            // kcMathError
inline constexpr std::uint32_t eBadArgument = 0x10000060;     // kcBadArgument
inline constexpr std::uint32_t eOutOfMemory = 0x10000070;     // kcOutOfMemory
}  // namespace kcToolkitError

// A violated precondition or invariant (a programming error, not a result). Carries the
// source file and line; kstd_assert_ throws it so that a host never runs on into
// undefined behaviour after a broken contract.
class kcAssertionFailure
    : public kc_ExceptionLeaf<kcAssertionFailure, kcExceptionWithString, kcToolkitError::eAssertion> {
 public:
  kcAssertionFailure(const char* expr, const char* file, int line);
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

[[noreturn]] void kstd_assertFailed_(const char* expr, const char* file, int line);

#define kstd_assert_(expr) ((expr) ? static_cast<void>(0) : kstd_assertFailed_(#expr, __FILE__, __LINE__))

// A numerical failure of a toolkit operation (singular system, no convergence).
class kcMathError : public kc_ExceptionLeaf<kcMathError, kcExceptionWithString, kcToolkitError::eMath> {
 public:
  explicit kcMathError(std::string s) : kc_ExceptionLeaf(std::move(s)) {}
};

// An argument that a toolkit operation cannot work with (a size out of range, say).
class kcBadArgument
    : public kc_ExceptionLeaf<kcBadArgument, kcExceptionWithString, kcToolkitError::eBadArgument> {
 public:
  explicit kcBadArgument(std::string s) : kc_ExceptionLeaf(std::move(s)) {}
};

// The memory a call needed could not be allocated. The services raise it in place of
// std::bad_alloc, so that a host sees every failure as a kcException; nothing of the call
// is left behind.
class kcOutOfMemory
    : public kc_ExceptionLeaf<kcOutOfMemory, kcExceptionWithString, kcToolkitError::eOutOfMemory> {
 public:
  explicit kcOutOfMemory(std::string s) : kc_ExceptionLeaf(std::move(s)) {}
};

// Runs f and raises kcOutOfMemory ("<service>: out of memory") in place of a
// std::bad_alloc from it: the wrapper of the services' entry points.
template <class F>
decltype(auto) kfWithTypedOutOfMemory(const char* service, F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    // The call's memory was released while the exception left it.
    throw kcOutOfMemory(std::string(service) + ": out of memory");
  }
}

// A failing C-layer status for which no facility converter threw.
class kcStatusFailure
    : public kc_ExceptionLeaf<kcStatusFailure, kcExceptionWithString, kcToolkitError::eStatus> {
 public:
  explicit kcStatusFailure(std::int32_t status);
  std::int32_t status() const { return status_; }

 private:
  std::int32_t status_;
};

// C-layer statuses: a set sign bit means failure. The low 16 bits hold the facility
// times 32 plus the code within the facility (status 0x80000de1 is facility 111, code 1).
inline bool kfStatusFailed(std::int32_t status) { return status < 0; }
inline int kfStatusFacility(std::int32_t status) {
  return static_cast<int>((static_cast<std::uint32_t>(status) & 0xFFFFu) >> 5);
}

// A converter is called with a failing status of its facility and throws the matching
// exception; returning means it has none for that status.
using kcExceptionConverter = void (*)(std::int32_t status);
void kfRegisterExceptionConverter(int facility, kcExceptionConverter converter);
// Does nothing for a status without the sign bit; otherwise calls the converter
// registered for the status's facility and, if that returns, throws kcStatusFailure.
void kfThrowExceptionOnFailure(std::int32_t status);
