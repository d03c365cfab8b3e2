// kcalib: the command-line tool (grid calibration, checkerboard extraction, plate rendering).
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kcalib/cli.h"

namespace {
const char* kUsage =
    "usage:\n"
    "  kcalib grid IMAGE --pitch X[,Y] [--type linear|poly3|poly5] [--polarity auto|normal|inverted]\n"
    "         [--right-handed] [--ignore-grid-angle] [--ratios MIN,MAX] [--json] [--diag DIR]\n"
    "  kcalib checker IMAGE [--tile W[,H]] [--pitch X[,Y]] [--label none|origin] [--origin X,Y]\n"
    "         [--uneven-lighting] [--precision T] [--need-both-checkers yes|no] [--json] [--diag DIR]\n"
    "  kcalib render grid|checker [plate and pose options] -o IMAGE [--truth FILE.json]\n"
    "         (kcalib render --help lists the plate and pose options)\n"
    "  kcalib --help\n"
    "\n"
    "Images: PNG, JPEG, BMP, PGM (colour is converted to grey). Positions follow the pixel\n"
    "convention: pixel (i, j) covers [i, i+1) x [j, j+1), y grows downwards.\n"
    "Exit status: 0 success, 1 the library reported a failure, 2 bad usage or unreadable image.\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    kc_Args args(argc, argv, 2);
    if (cmd == "grid") return kf_GridCommand(args);
    if (cmd == "checker") return kf_CheckerCommand(args);
    if (cmd == "render") return kf_RenderCommand(args);
    throw kc_UsageError("unknown command '" + cmd + "'");
  } catch (const kc_UsageError& e) {
    std::fprintf(stderr, "kcalib: %s (kcalib --help)\n", e.what());
    return 2;
  } catch (const kcException& e) {
    // Unreadable images and other toolkit failures outside the library call.
    std::fprintf(stderr, "kcalib: %s\n", e.message().c_str());
    return 2;
  }
}
