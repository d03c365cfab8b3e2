// Command-line helpers shared by the tool's commands: argument access, number lists,
// JSON pieces, error reporting.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/std/exception.h"
#include "toolkit/std/vector.h"

// Bad usage: reported as one line on stderr with exit status 2.
struct kc_UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The arguments after the command name, consumed option by option.
class kc_Args {
 public:
  kc_Args(int argc, char** argv, int first);
  // True (and consumed) when the flag is present.
  bool flag(const std::string& name);
  // The value after the option, or empty when the option is absent.
  std::string value(const std::string& name);
  // Numbers separated by commas ("3" or "3,4"); exactly `count` (or 1 when allowSingle).
  std::vector<double> numbers(const std::string& name, std::size_t count, bool allowSingle);
  double number(const std::string& name, double fallback);
  // The remaining positional argument (exactly one); kc_UsageError otherwise.
  std::string positional(const char* what);
  // kc_UsageError for anything left over.
  void finish() const;

 private:
  std::vector<std::string> args_;
  std::vector<bool> used_;
};

// Appends JSON values.
void kfJsonVector(std::string& out, const kcVector<2>& v);
void kfJsonPoints(std::string& out, const std::vector<kcVector<2>>& v);
// {"error":{"type":...,"number":...,"message":...}} for an exception.
std::string kfJsonError(const kcException& e);
// The exception's class name ("kcCalibDefs::TooFewDotsFound", "kcPel::UnboundWindow").
std::string kfExceptionName(const kcException& e);

// Commands.
int kf_GridCommand(kc_Args& args);
int kf_CheckerCommand(kc_Args& args);
int kf_RenderCommand(kc_Args& args);
