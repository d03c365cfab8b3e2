// Running a command on an image: reading it, the timed library call, the report (JSON or a
// human summary), the diagnostics folder and the exit status. A command supplies only the
// job (the library call and its report), so that the reading, printing and status rules
// stay the same for every command and can later run over several images.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "render/json.h"
#include "toolkit/diag/diag.h"
#include "toolkit/std/pelbuffer.h"
#include "tools/kcalib/cli.h"

// How a command reports.
struct kc_Output {
  bool json = false;    // one JSON object on stdout instead of the summary
  std::string diagDir;  // when set, every diagnostics record goes to this folder
};
// Adds --json and --diag DIR to the command.
void kfAddOutputOptions(CLI::App& cmd, kc_Output& out);

// What a job made of one image.
struct kc_Report {
  bool failed = false;  // the library reported a failure (exit status 1)
  kcJson json;          // the object printed with --json
  std::string summary;  // the human summary (lines ending in '\n')
};

// A command's work on one image; diag is null unless diagnostics are asked for.
using kc_Job = std::function<kc_Report(const kcPelBuffer_const<unsigned char>& image, kcDiagObject* diag)>;

// Reads the image (kc_UsageError when it cannot be read), runs the job, writes the
// diagnostics and prints the report. Returns the exit status.
int kfRunOnImage(const std::string& path, const kc_Output& out, const kc_Job& job);

// A library failure: the exception's class name, its error number (none for exceptions
// outside the toolkit's families) and message.
struct kc_Failure {
  std::string type;
  std::optional<std::uint32_t> number;
  std::string message;
};

// Runs the library call, timing it (wall time in milliseconds into ms). Whatever it throws
// (the library's errors, an allocation failure, anything) comes back as the failure.
std::optional<kc_Failure> kfCallLibrary(const std::function<void()>& call, double& ms);

// The report of a failed call: {"version", "error": {"type", "number", "message"}, "timeMs"}
// and the summary "<what> failed: <type>: <message>".
kc_Report kfFailureReport(const kc_Failure& f, double ms, const std::string& what);
