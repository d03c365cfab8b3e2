// Gaussian smoothing with optional subsampling of 8-bit images.
#pragma once

#include <cstdint>

#include "toolkit/std/pelbuffer.h"

// Parameters of kfGaussSample.
class kcGaussSampleParams {
 public:
  // subsample: output pixels per input pixel along each axis, inverted: 1 keeps the
  //   resolution, n > 1 makes each output pixel stand for an n x n block of input pixels.
  // halfWidth: reach of the kernel: the taps are the input pixels whose centres lie within
  //   halfWidth + 0.5 pixels of the output pixel's centre (2 halfWidth + 1 taps per axis
  //   for an odd subsample, 2 halfWidth + 2 for an even one).
  // sigma: standard deviation of the Gaussian weights, in input pixels; the weights are
  //   normalised to sum 1, so a constant image stays constant and the mean is kept.
  // keepSize: true = every output pixel is produced (near the border the window's
  //   outermost pixels are replicated); false = only the output pixels whose taps all lie
  //   inside the input window (the output shrinks by the kernel's reach).
  // kcBadArgument: subsample outside [1, 64], halfWidth outside [0, 64], sigma not
  // positive and finite.
  kcGaussSampleParams(int subsample = 1, int halfWidth = 2, double sigma = 1.0, bool keepSize = true);

  int subsample() const { return n_; }
  int halfWidth() const { return hw_; }
  double sigma() const { return sigma_; }
  bool keepSize() const { return keep_; }

 private:
  int n_;
  int hw_;
  double sigma_;
  bool keep_;
};

// A new, smoothed (and possibly subsampled) image of the input's window.
// Output geometry: with subsample 1, output pixel (x, y) is the smoothed input pixel
// (x, y) in image coordinates: the output keeps the input's offset (moved inwards by
// halfWidth when keepSize is false) and client transform. With subsample n > 1, the
// output's offset is (0, 0) and output pixel (u, v) covers the input pixels
// [x0 + n u, x0 + n u + n) x [y0 + n v, y0 + n v + n) in image coordinates, where
// (x0, y0) is the input offset (moved inwards by whole blocks when keepSize is false);
// its client transform is the input's composed with that scaling, which needs a linear
// client transform (kcBadArgument otherwise). The output width is ceil(width / n) with
// keepSize. An unbound input throws kcPel::UnboundWindow.
kcPelBuffer<std::uint8_t> kfGaussSample(const kcPelBuffer_const<std::uint8_t>& image,
                                        const kcGaussSampleParams& params);
