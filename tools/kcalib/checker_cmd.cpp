// kcalib checker: checkerboard vertices labelled with plate positions.
#include "tools/kcalib/cli.h"

int kf_CheckerCommand(kc_Args&) { throw kc_UsageError("checker is not available in this build yet"); }
