/*
 * Runs a per-image job over image files and reports each result as a JSON line, optionally with a
 * diagnostics folder and an overlay PNG. processImage reads an image as grey, calls the job, and
 * turns its report or a read, export or write error into an Outcome. A single image runs on the
 * calling thread, with its errors raised and its summary or JSON printed. With several images,
 * worker threads take indices from an atomic counter and store outcomes under a mutex. The calling
 * thread prints them in input order, draws a progress bar, then writes the batch index and the
 * closing summary.
 */
#include "tools/kcalib/run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "render/json.h"
#include "toolkit/diag/export/export.h"
#include "toolkit/diag/export/imageio.h"
#include "toolkit/std/exception.h"
#include "tools/kcalib/overlay.h"

namespace fs = std::filesystem;

namespace {

// Failed images listed by name in the closing summary; beyond this only the counts per
// reason, so that a batch of thousands does not bury the terminal.
constexpr std::size_t kListedFailures = 20;
// Width of the progress bar, in characters.
constexpr int kProgressWidth = 30;
// Line spacing of overlay notes, in display pixels (the built-in font's line is 9; the
// diagnostics report's SVG text is 12 high).
constexpr double kNoteLine = 14.0;

}  // namespace

// Binds the output options into out, which must outlive parsing.
void kfAddOutputOptions(CLI::App& cmd, kc_Output& out) {
  cmd.add_flag("--json", out.json,
               "print one JSON object on stdout instead of the summary (positions in pixels of the image, "
               "pixel (i, j) covering [i, i+1) x [j, j+1)); several images always give one object per line");
  cmd.add_option("--diag", out.diagDir,
                 "write every diagnostics record to folder DIR (images as PNG, graphics as SVG, text; "
                 "open DIR/index.html); with several images one folder per image inside DIR")
      ->type_name("DIR");
  cmd.add_option(
         "--overlay", out.overlay,
         "draw what was found over the image and write it as PNG to OUT; with several images OUT is a "
         "pattern in which {} stands for the image's name (out/{}.png), or else a folder that gets "
         "<name>.png per image")
      ->type_name("OUT");
  kfAddNumber(cmd, "-j,--jobs", out.jobs, {"N", 1, false, 1, 256, false, false, true},
              "process N images at a time (default 1)");
}

// The elapsed time is set whether or not the call throws. std::bad_alloc is caught before
// std::exception so that it gets the fixed message "out of memory", and anything else becomes type
// "unknown".
std::optional<kc_Failure> kfCallLibrary(const std::function<void()>& call, double& ms) {
  std::optional<kc_Failure> failure;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    call();
  } catch (const kcException& e) {
    failure = kc_Failure{kfExceptionName(e), e.errorNumber(), e.message()};
  } catch (const std::bad_alloc& e) {
    failure = kc_Failure{kfExceptionName(e), std::nullopt, "out of memory"};
  } catch (const std::exception& e) {
    failure = kc_Failure{kfExceptionName(e), std::nullopt, e.what()};
  } catch (...) {
    failure = kc_Failure{"unknown", std::nullopt, "an exception of unknown type"};
  }
  ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return failure;
}

void kfOverlayNote(kcGraphicList& overlay, const std::string& text, int line, bool failure) {
  overlay.append(kcGraphicText(text, kcVector<2>(0, 0), failure ? kcColor::redColor : kcColor::whiteColor,
                               kcColor(), kcUIFormat(eAlignTopLeft), kcVector<2>(4, 4 + kNoteLine * line)));
}

kc_Report kfFailureReport(const kc_Failure& f, double ms, const std::string& what) {
  kc_Report r;
  r.failed = true;
  r.ms = ms;
  // The error number is JSON null when the failure has none.
  r.json = {{"version", kcJsonFormatVersion},
            {"error",
             {{"type", f.type},
              {"number", f.number ? kcJson(*f.number) : kcJson(nullptr)},
              {"message", f.message}}},
            {"timeMs", ms}};
  r.headline = f.type + ": " + kfOneLine(f.message);
  r.summary = what + " failed: " + r.headline + "\n";
  r.facts = {{"failure", f.type}, {"message", kfOneLine(f.message)}};
  kfOverlayNote(r.overlay, what + " failed: " + r.headline, 0, true);
  return r;
}

std::vector<std::string> kfBatchNames(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  std::map<std::string, int> seen;
  for (const std::string& p : paths) {
    // Stems keep letters, digits, '-', '_' and '.', and every other byte becomes '_'. Each char
    // goes through unsigned char, so bytes above 127 are valid input to isalnum.
    std::string stem = fs::path(p).stem().string();
    for (char& c : stem) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (!std::isalnum(u) && c != '-' && c != '_' && c != '.') c = '_';
    }
    // A stem that is empty or only dots becomes "image".
    if (stem.empty() || stem == "." || stem == "..") stem = "image";
    const int n = ++seen[stem];
    // Repeats get -2, -3 and so on. For example, "x/a.png", "y/a.png" and "a-2.png" first give a,
    // a-2 and a-2, and the pass below turns the last one into a-2-2.
    names.push_back(n == 1 ? stem : stem + "-" + std::to_string(n));
  }
  // A generated name may equal another file's own name ("a-2" twice): number again until unique.
  std::set<std::string> used;
  for (std::string& n : names) {
    std::string candidate = n;
    for (int k = 2; used.count(candidate); ++k) candidate = n + "-" + std::to_string(k);
    n = candidate;
    used.insert(n);
  }
  return names;
}

std::string kfOverlayPath(const std::string& out, const std::string& name, std::size_t count) {
  const std::size_t at = out.find("{}");
  // Only the first {} is replaced: "out/{}.png" with name cam1 gives "out/cam1.png". Without a
  // pattern, a single image writes OUT itself and several write OUT/name.png.
  if (at != std::string::npos) return out.substr(0, at) + name + out.substr(at + 2);
  if (count == 1) return out;
  return (fs::path(out) / (name + ".png")).string();
}

namespace {

// What became of one image.
struct Outcome {
  bool failed = false;
  std::string reason;   // failure type, for the closing summary
  std::string message;  // one line: why
  std::string line;     // the JSON object's text, with its "file"
  // The job's reported time, summed in the closing summary.
  double ms = 0.0;
};

// The report's JSON with "file" after "version".
kcJson withFile(const kcJson& j, const std::string& path) {
  kcJson out = kcJson::object();
  // Keeps the report's version, or uses the current format version when the report has none; every
  // other key of the report is then copied.
  out["version"] = j.contains("version") ? j["version"] : kcJson(kcJsonFormatVersion);
  out["file"] = path;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.key() != "version") out[it.key()] = it.value();
  return out;
}

// Writes the diagnostics folder with the report's summary on top.
void exportDiagnostics(const kcDiagObject& diag, const std::string& dir, const kc_Report& report,
                       const kcPelBuffer_const<unsigned char>& image, const std::string& title) {
  kcDiagSummary s;
  s.title = title;
  s.failed = report.failed;
  s.result = report.headline;
  s.facts = report.facts;
  s.image = image;
  s.overlay = report.overlay;
  kfDiagExport(diag, dir, &s);
}

// Reads and processes one image; never throws for the image's own problems (they become a
// failed outcome) unless `single` asks for them as usage errors.
Outcome processImage(const std::string& path, const std::string& name, std::size_t count,
                     const kc_Output& out, const kc_Job& job, const std::string& title, bool single,
                     kc_Report* keep) {
  Outcome o;
  auto unusable = [&](const std::string& type, const std::string& message) {
    // With single set, the problem is raised to the caller as kc_FileError; otherwise it becomes a
    // failed outcome whose JSON has a null timeMs.
    if (single) throw kc_FileError(message);
    o.failed = true;
    o.reason = type;
    o.message = kfOneLine(message);
    o.line = kfJsonText({{"version", kcJsonFormatVersion},
                         {"file", path},
                         {"error", {{"type", type}, {"number", nullptr}, {"message", o.message}}},
                         {"timeMs", nullptr}});
  };
  kcPelBuffer<unsigned char> image;
  try {
    // Only kcException and std::bad_alloc from reading become failures here; anything else
    // propagates.
    image = kfReadImageGrey(path);
  } catch (const kcException& e) {
    unusable(kfExceptionName(e), e.message());
    return o;
  } catch (const std::bad_alloc&) {
    unusable("std::bad_alloc", path + ": out of memory reading the image");
    return o;
  }
  kcDiagObject diag;
  // Without --diag, the job gets no recorder.
  kcDiagObject* recorder = out.diagDir.empty() ? nullptr : &diag;
  kc_Report report;
  try {
    // Running out of memory in the job becomes a failure report with 0 ms; other exceptions from
    // the job propagate.
    report = job(image, recorder);
  } catch (const std::bad_alloc&) {
    report = kfFailureReport({"std::bad_alloc", std::nullopt, "out of memory"}, 0.0, "processing");
  }
  try {
    if (recorder)
      exportDiagnostics(diag, count == 1 ? out.diagDir : (fs::path(out.diagDir) / name).string(), report,
                        image, title + ": " + path);
    if (!out.overlay.empty()) {
      const std::string file = kfOverlayPath(out.overlay, name, count);
      // The folder of the pattern or of the per-image files may not exist yet.
      const fs::path folder = fs::path(file).parent_path();
      if (!folder.empty()) fs::create_directories(folder);
      kfWriteRgbPng(file,
                    kfDrawOverlay(image, report.overlay, kfOverlayScale(image.width(), image.height())));
    }
  } catch (const kcException& e) {
    unusable(kfExceptionName(e), e.message());
    return o;
  } catch (const fs::filesystem_error& e) {
    unusable("std::filesystem::filesystem_error", e.what());
    return o;
  }
  o.failed = report.failed;
  o.ms = report.ms;
  o.line = kfJsonText(withFile(report.json, path));
  if (report.failed) {
    // A failed report must carry error.type in its JSON, as the report from kfFailureReport does.
    o.reason = report.json["error"]["type"].get<std::string>();
    o.message = report.headline;
  }
  // The report is moved out only for the single-image caller, which prints its summary.
  if (keep) *keep = std::move(report);
  return o;
}

// The progress bar, redrawn in place on a terminal.
void progress(std::size_t done, std::size_t total, std::size_t failed, double seconds) {
  // The bar fills in proportion, so 7 of 20 done fills 10 of 30 characters; a total of 0 is
  // treated as 1.
  const int filled = static_cast<int>(kProgressWidth * done / std::max<std::size_t>(total, 1));
  std::string bar(filled, '#');
  bar += std::string(kProgressWidth - filled, '.');
  // \r returns to the start of the line, so each call overwrites the previous bar.
  std::fprintf(stderr, "\r[%s] %zu/%zu  %zu failed  %.1f s", bar.c_str(), done, total, failed, seconds);
  std::fflush(stderr);
}

void closingSummary(const std::vector<std::string>& paths, const std::vector<Outcome>& outcomes,
                    double seconds, int jobs) {
  std::size_t failed = 0;
  double libraryMs = 0.0;
  std::map<std::string, std::size_t> reasons;
  for (const Outcome& o : outcomes) {
    failed += o.failed;
    libraryMs += o.ms;
    if (o.failed) ++reasons[o.reason];
  }
  // jobs is the number of worker threads started, which may be below -j.
  std::fprintf(stderr, "%zu images: %zu found, %zu failed; %.2f s (-j %d; library calls %.2f s in all)\n",
               outcomes.size(), outcomes.size() - failed, failed, seconds, jobs, libraryMs / 1000.0);
  for (const auto& [reason, n] : reasons) std::fprintf(stderr, "  %zu x %s\n", n, reason.c_str());
  std::size_t listed = 0;
  // The first kListedFailures failed images are named in input order; the rest are only counted.
  for (std::size_t i = 0; i < outcomes.size() && listed < kListedFailures; ++i)
    if (outcomes[i].failed) {
      std::fprintf(stderr, "  failed: %s: %s\n", paths[i].c_str(), outcomes[i].message.c_str());
      ++listed;
    }
  if (failed > listed)
    std::fprintf(stderr, "  ... and %zu more failed (see the JSON lines)\n", failed - listed);
}

// The batch folder's index.html: one line per image, linking its report.
void writeBatchIndex(const std::string& dir, const std::vector<std::string>& paths,
                     const std::vector<std::string>& names, const std::vector<Outcome>& outcomes,
                     const std::string& title) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + kfEscapeXml(title) +
      "</title>\n<style>body { font-family: sans-serif; background: #202020; color: #e8e8e8; margin: 1em; }\n"
      "a { color: #8cf; } .failed { color: #f88; } td { padding: 0.1em 0.8em; "
      "}</style>\n</head>\n<body>\n<h1>" +
      kfEscapeXml(title) + "</h1>\n<table>\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Outcome& o = outcomes[i];
    // An image that could not be read has no report to link to.
    const bool report = fs::exists(fs::path(dir) / names[i] / "index.html");
    html += "<tr><td>" +
            (report ? "<a href=\"" + kfEscapeXml(names[i]) + "/index.html\">" + kfEscapeXml(paths[i]) + "</a>"
                    : kfEscapeXml(paths[i])) +
            "</td><td class=\"" + (o.failed ? "failed\">failed: " + kfEscapeXml(o.message) : "ok\">found") +
            "</td></tr>\n";
  }
  html += "</table>\n</body>\n</html>\n";
  std::ofstream f(fs::path(dir) / "index.html", std::ios::binary);
  if (!(f << html)) throw kc_FileError(dir + "/index.html: cannot write file");
}

}  // namespace

int kfRunOnImages(const std::vector<std::string>& paths, const kc_Output& out, const kc_Job& job,
                  const std::string& title) {
  const std::size_t n = paths.size();
  const std::vector<std::string> names = kfBatchNames(paths);

  // For a single image, errors are raised rather than counted, and the report is kept for its text
  // summary.
  if (n == 1) {
    kc_Report report;
    const Outcome o = processImage(paths[0], names[0], 1, out, job, title, true, &report);
    std::string text;
    if (out.json) {
      text = o.line + "\n";
    } else {
      text = report.summary;
      if (!out.diagDir.empty()) text += "diagnostics: " + out.diagDir + "/index.html\n";
      if (!out.overlay.empty()) text += "overlay: " + kfOverlayPath(out.overlay, names[0], 1) + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return o.failed ? kcExitFailure : kcExitOk;
  }

  // With several images each needs its own overlay file, so an OUT that exists as a plain file is
  // refused before any work starts.
  if (!out.overlay.empty() && out.overlay.find("{}") == std::string::npos && fs::exists(out.overlay) &&
      !fs::is_directory(out.overlay))
    throw kc_UsageError("--overlay: with several images OUT is a folder or a pattern with {}, and '" +
                        out.overlay + "' is a file");

  // Workers take the next image; this thread prints the results in order as they come.
  const auto t0 = std::chrono::steady_clock::now();
  // Slots are indexed by input position, and ready[i] marks slot i as filled. These, completed and
  // failedSoFar are all guarded by m.
  std::vector<Outcome> outcomes(n);
  std::vector<char> ready(n, 0);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::size_t> next{0};
  std::size_t completed = 0, failedSoFar = 0;
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, and a worker stops once the counter passes
    // n.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      Outcome o;
      try {
        // Exceptions that processImage lets through, such as a job's non-memory exceptions, become
        // failed outcomes here, so one image cannot stop the batch.
        o = processImage(paths[i], names[i], n, out, job, title, false, nullptr);
      } catch (const std::exception& e) {
        o.failed = true;
        o.reason = kfExceptionName(e);
        o.message = kfOneLine(e.what());
        o.line = kfJsonText({{"version", kcJsonFormatVersion},
                             {"file", paths[i]},
                             {"error", {{"type", o.reason}, {"number", nullptr}, {"message", o.message}}},
                             {"timeMs", nullptr}});
      }
      {
        std::lock_guard<std::mutex> lock(m);
        outcomes[i] = std::move(o);
        ready[i] = 1;
        ++completed;
        failedSoFar += outcomes[i].failed;
      }
      // Notifying after the lock is released lets the printer wake without waiting for the lock.
      cv.notify_one();
    }
  };
  // Workers are -j clamped to 1 and to n: -j 8 with 3 images starts 3 threads. With no images none
  // start, and only the summary prints.
  const int workers = static_cast<int>(
      std::min<std::size_t>(std::max(static_cast<std::size_t>(out.jobs), std::size_t(1)), n));
  std::vector<std::thread> threads;
  for (int k = 0; k < workers; ++k) threads.emplace_back(work);

  // The bar is drawn only when stderr is a terminal.
  const bool bar = ::isatty(STDERR_FILENO) == 1;
  std::size_t printed = 0, shown = 0;
  while (printed < n) {
    std::unique_lock<std::mutex> lock(m);
    // Wakes when the next outcome in input order is ready, or when a completion has not yet been
    // shown, so the bar moves while an earlier image is still running.
    cv.wait(lock, [&] { return ready[printed] || completed != shown; });
    // Counts are copied and ready lines gathered under the lock, so printing after unlocking does
    // not hold up the workers.
    const std::size_t done = completed, failed = failedSoFar;
    std::vector<std::string> lines;
    while (printed < n && ready[printed]) lines.push_back(outcomes[printed++].line);
    lock.unlock();
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    std::fflush(stdout);
    if (bar && done != shown)
      progress(done, n, failed, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    shown = done;
  }
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Clears the bar's line before the summary.
  if (bar) std::fprintf(stderr, "\r\033[K");
  if (!out.diagDir.empty()) {
    std::error_code ec;
    // Creation errors are ignored here; writeBatchIndex throws if the index cannot be written.
    fs::create_directories(out.diagDir, ec);
    writeBatchIndex(out.diagDir, paths, names, outcomes, title);
  }
  closingSummary(paths, outcomes, seconds, workers);
  // Any failed image makes the whole run fail.
  for (const Outcome& o : outcomes)
    if (o.failed) return kcExitFailure;
  return kcExitOk;
}
