// Running a command on images: reading each, the timed library call, the report (JSON or a
// human summary), the diagnostics folder, the overlay picture and the exit status. A command
// supplies only the job (the library call and its report), so that the reading, printing and
// status rules are the same for every command, for one image and for a batch.
//
// One image: the report on stdout (a JSON object with --json, else the summary); an image
// that cannot be read is a usage error (status 2).
// Several images: one JSON object per image on stdout, in the order given, one per line
// (JSON Lines, each with its "file"), whatever --json says; up to -j images at a time, each
// on its own records. An image that cannot be read or whose call fails is reported in its
// line and the batch goes on. A progress bar on stderr when stderr is a terminal, and a
// closing summary on stderr (found, failed with reasons, time).
// Exit status: 0 when every image succeeded, 1 when any failed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/json.h"
#include "toolkit/diag/diag.h"
#include "toolkit/std/pelbuffer.h"
#include "tools/kcalib/cli.h"

// How a command reports.
struct kc_Output {
  bool json = false;    // one image: one JSON object on stdout instead of the summary
  std::string diagDir;  // when set, every diagnostics record goes to this folder
  std::string overlay;  // when set, the overlay picture(s): a file, a pattern with {} or a folder
  double jobs = 1;      // images processed at a time (a whole number >= 1)
};
// Adds --json, --diag DIR, --overlay OUT and -j N to the command.
void kfAddOutputOptions(CLI::App& cmd, kc_Output& out);

// What a job made of one image.
struct kc_Report {
  bool failed = false;  // the library reported a failure (exit status 1)
  kcJson json;          // the object printed with --json
  std::string summary;  // the human summary (lines ending in '\n')
  // One line for people: the result ("96 vertices in 1 region") or why it failed.
  std::string headline;
  // Counts and measures for the diagnostics report's summary, in order ("vertices", "96").
  std::vector<std::pair<std::string, std::string>> facts;
  double ms = 0.0;        // the library call's wall time
  kcGraphicList overlay;  // what was found, in image coordinates
};

// A command's work on one image; diag is null unless diagnostics are asked for.
using kc_Job = std::function<kc_Report(const kcPelBuffer_const<unsigned char>& image, kcDiagObject* diag)>;

// Runs the job on every image as described above; title names the command in reports
// ("kcalib checker"). Returns the exit status. Bad usage that shows before any image is
// read (an overlay name that cannot serve several images) is a kc_UsageError.
int kfRunOnImages(const std::vector<std::string>& paths, const kc_Output& out, const kc_Job& job,
                  const std::string& title);

// Where the overlay of image `index` of `count` goes: OUT with {} replaced by the image's
// name, else OUT itself for one image, else OUT/<name>.png. name is the file's stem made
// safe and unique in the batch (see kfBatchNames).
std::string kfOverlayPath(const std::string& out, const std::string& name, std::size_t count);
// Names for the images of a batch: each file's name without folder and extension, with
// characters other than letters, digits, '-', '_' and '.' replaced by '_', and "-2", "-3"
// appended to repeats in order.
std::vector<std::string> kfBatchNames(const std::vector<std::string>& paths);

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

// The report of a failed call: {"version", "error": {"type", "number", "message"}, "timeMs"},
// the summary "<what> failed: <type>: <message>", and the failure drawn on the overlay.
kc_Report kfFailureReport(const kc_Failure& f, double ms, const std::string& what);

// Text drawn in a corner of the overlay (top left, stacked below earlier ones): white on a
// dark halo, or red for a failure.
void kfOverlayNote(kcGraphicList& overlay, const std::string& text, int line, bool failure = false);
