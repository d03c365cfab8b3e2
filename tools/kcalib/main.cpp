// kcalib: the command-line tool (grid calibration, checkerboard extraction, plate rendering).
#include <cstdio>
#include <cstring>
#include <string>

namespace {
const char* kUsage =
    "usage:\n"
    "  kcalib grid IMAGE --pitch X[,Y] [--type linear|poly3|poly5] [--polarity auto|normal|inverted]\n"
    "         [--right-handed] [--ignore-grid-angle] [--ratios MIN,MAX] [--json] [--diag DIR]\n"
    "  kcalib checker IMAGE [--tile W[,H]] [--pitch X[,Y]] [--label none|origin] [--origin X,Y]\n"
    "         [--uneven-lighting] [--precision T] [--json] [--diag DIR]\n"
    "  kcalib render grid|checker [plate and pose options] -o IMAGE [--truth FILE.json]\n"
    "  kcalib --help\n";
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::fprintf(stderr, "kcalib: '%s' is not available in this build yet\n", argv[1]);
  return 2;
}
