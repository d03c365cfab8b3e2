// What the tool's commands share: option parsing on top of CLI11 (number lists and names,
// validated so that a bad value is a usage error naming the option), the exit statuses,
// and the description of a failure.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Exit statuses.
inline constexpr int kcExitOk = 0;
inline constexpr int kcExitFailure = 1;  // the library reported a failure
inline constexpr int kcExitUsage = 2;    // bad usage, or an input or output file that cannot be used

// Bad usage: one line on stderr, exit status 2.
struct kc_UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A file that cannot be read or written (its message names the file): as a usage error, but
// without the pointer to --help.
struct kc_FileError : kc_UsageError {
  using kc_UsageError::kc_UsageError;
};

// The numbers an option takes: `count` numbers separated by commas ("3,4"), or one number
// standing for all of them when `single`; each finite and within [lo, hi] (an end excluded
// when open), whole when `integer`. `form` names the value in the help ("X[,Y]").
struct kc_Numbers {
  const char* form = "X";
  std::size_t count = 1;
  bool single = false;
  double lo = -1e300;
  double hi = 1e300;
  bool loOpen = false;
  bool hiOpen = false;
  bool integer = false;
};

// Parses text as kc_Numbers shape; on failure returns nothing and why (a phrase that reads
// after the option's name: "needs a number > 0, got 'nan'").
std::optional<std::vector<double>> kfParseNumbers(const std::string& text, const kc_Numbers& shape,
                                                  std::string* why);

// Adds an option whose value is checked against shape; out receives the numbers (count of
// them) when the option is given and keeps its contents otherwise.
CLI::Option* kfAddNumbers(CLI::App& app, const std::string& name, std::vector<double>& out,
                          const kc_Numbers& shape, const std::string& help);
// The same for a single number.
CLI::Option* kfAddNumber(CLI::App& app, const std::string& name, double& out, kc_Numbers shape,
                         const std::string& help);
CLI::Option* kfAddNumber(CLI::App& app, const std::string& name, std::optional<double>& out, kc_Numbers shape,
                         const std::string& help);
// An option that takes one of the given words.
CLI::Option* kfAddChoice(CLI::App& app, const std::string& name, std::string& out,
                         std::initializer_list<const char*> words, const std::string& help);

// The exception's class name ("kcCalibDefs::TooFewDotsFound", "std::bad_alloc").
std::string kfExceptionName(const std::exception& e);
// Text on one line: line breaks become spaces.
std::string kfOneLine(std::string text);
