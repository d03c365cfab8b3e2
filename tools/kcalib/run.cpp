#include "tools/kcalib/run.h"

#include <chrono>
#include <cstdio>
#include <new>

#include "render/json.h"
#include "toolkit/diag/export/export.h"
#include "toolkit/diag/export/imageio.h"
#include "toolkit/std/exception.h"

void kfAddOutputOptions(CLI::App& cmd, kc_Output& out) {
  cmd.add_flag("--json", out.json,
               "print one JSON object on stdout instead of the summary (positions in pixels of the image, "
               "pixel (i, j) covering [i, i+1) x [j, j+1))");
  cmd.add_option("--diag", out.diagDir,
                 "write every diagnostics record to folder DIR (images as PNG, graphics as SVG, text; "
                 "open DIR/index.html)")
      ->type_name("DIR");
}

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

kc_Report kfFailureReport(const kc_Failure& f, double ms, const std::string& what) {
  kc_Report r;
  r.failed = true;
  r.json = {{"version", kcJsonFormatVersion},
            {"error",
             {{"type", f.type},
              {"number", f.number ? kcJson(*f.number) : kcJson(nullptr)},
              {"message", f.message}}},
            {"timeMs", ms}};
  r.summary = what + " failed: " + f.type + ": " + kfOneLine(f.message) + "\n";
  return r;
}

int kfRunOnImage(const std::string& path, const kc_Output& out, const kc_Job& job) {
  kcPelBuffer<unsigned char> image;
  try {
    image = kfReadImageGrey(path);
  } catch (const kcException& e) {
    throw kc_FileError(e.message());
  } catch (const std::bad_alloc&) {
    throw kc_FileError(path + ": out of memory reading the image");
  }
  kcDiagObject diag;
  kcDiagObject* recorder = out.diagDir.empty() ? nullptr : &diag;
  kc_Report report = job(image, recorder);
  if (recorder) {
    try {
      kfDiagExport(diag, out.diagDir);
    } catch (const kcException& e) {
      throw kc_FileError(e.message());
    }
  }
  const std::string text = out.json ? kfJsonText(report.json) + "\n" : report.summary;
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (recorder && !out.json) std::printf("diagnostics: %s/index.html\n", out.diagDir.c_str());
  std::fflush(stdout);
  return report.failed ? kcExitFailure : kcExitOk;
}
