// Edge detection: gradient magnitude and direction of a smoothed 8-bit image, edgelets
// at the gradient peaks, and true-peak selection (non-maximum suppression) on the
// 8-bit magnitude and angle images.
//
// Scales and codes used throughout:
// - Magnitude: the length of the gradient of the Gaussian-smoothed image, in grey levels
//   per pixel: the derivative kernel answers a ramp of slope 1 with exactly 1. The 8-bit
//   magnitude image holds it rounded and clamped to 255. A sharp step of contrast C
//   peaks at about 0.40 C with sigma 0.89 (a step of 100 grey levels at 40, of 255 at
//   101); an edge blurred to a standard deviation b peaks near
//   C / (sqrt(2 pi) sqrt(b^2 + sigma^2)), lower.
// - Angle: the direction of the gradient (from dark towards bright) in image
//   coordinates, y downwards: 0 points to +x, pi/2 to +y. The 8-bit angle image codes a
//   full turn in 256 steps: code = round(angle * 256 / (2 pi)) mod 256, so 0 = brighter
//   to the right, 64 = brighter below, 128 = brighter to the left, 192 = brighter above.
//   A pixel without gradient has code 0.
// - Positions follow the pixel convention: pixel (i, j) covers [i, i + 1) x [j, j + 1),
//   its gradient is the one at its centre (i + 0.5, j + 0.5).
#pragma once

#include <cstdint>
#include <vector>

#include "toolkit/std/angle.h"
#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/vector.h"

class kcDiagObject;

class kcEdgeletDefs {
 public:
  // What kfEdgeDetect produces.
  enum EdgeTypeRequest : int {
    eMagnitude = 0,       // the magnitude image only (no angle image, no edgelets)
    ePeakEdgelets = 1,    // magnitude and angle images, and edgelets at the gradient peaks
    eMagnitudeAngle = 2,  // magnitude and angle images, no edgelets
  };
};

// Parameters of kfEdgeDetect.
class kcEdgeletParams {
 public:
  // sigma: standard deviation in pixels of the Gaussian smoothing applied before the
  //   gradient (0 = no smoothing; the derivative is then a central difference).
  // magnitudeThreshold: the smallest gradient magnitude (grey levels per pixel) of an
  //   edgelet; the images are not thresholded.
  // kcBadArgument for a negative or non-finite value, or an unknown request.
  kcEdgeletParams(double sigma = 1.0, double magnitudeThreshold = 10.0,
                  kcEdgeletDefs::EdgeTypeRequest request = kcEdgeletDefs::ePeakEdgelets);
  // The same with the request as its code (an EdgeTypeRequest value).
  kcEdgeletParams(double sigma, double magnitudeThreshold, int request)
      : kcEdgeletParams(sigma, magnitudeThreshold, kcEdgeletDefs::EdgeTypeRequest(request)) {}

  double sigma() const { return sigma_; }
  double magnitudeThreshold() const { return threshold_; }
  kcEdgeletDefs::EdgeTypeRequest request() const { return request_; }

 private:
  double sigma_;
  double threshold_;
  kcEdgeletDefs::EdgeTypeRequest request_;
};

// One edge point at a gradient peak.
class kcEdgelet {
 public:
  kcEdgelet() = default;
  kcEdgelet(const kcVector<2>& position, double magnitude, kcRadian angle, int pelX, int pelY)
      : pos_(position), mag_(magnitude), angle_(angle), px_(pelX), py_(pelY) {}

  // Sub-pixel position of the edge (image coordinates, pixel convention): where the
  // gradient magnitude peaks across the edge.
  const kcVector<2>& position() const { return pos_; }
  // Gradient magnitude at the peak pixel, grey levels per pixel (not clamped).
  double magnitude() const { return mag_; }
  // Gradient direction in [0, 2 pi), dark towards bright, image coordinates.
  kcRadian angle() const { return angle_; }
  // The peak pixel that produced the edgelet (image coordinates). The sub-pixel position
  // lies within one pixel step of its centre along the quantised gradient direction (one
  // of the four axis and diagonal directions), so it may fall into a neighbouring pixel;
  // the peak pixels of one edge form a thin line.
  int pelX() const { return px_; }
  int pelY() const { return py_; }

 private:
  kcVector<2> pos_;
  double mag_ = 0.0;
  kcRadian angle_;
  int px_ = 0, py_ = 0;
};

// Gradient of the image's window after Gaussian smoothing (separable kernels of radius
// ceil(3 sigma), replicated border). The output images cover the input's window, with
// its offset and client transform; an output not asked for by the request is left
// unbound (edgelets cleared). Edgelets are the pixels whose gradient magnitude is at
// least the threshold and a peak along the gradient direction (the test of kfTruePeak
// on the unrounded gradient; the outermost ring of pixels is never a peak), in row
// order. Their sub-pixel position is the centroid of the magnitude profile sampled
// along the quantised gradient direction (up to 3 samples to either side, while the
// profile falls, baseline removed; a three-point Gaussian fit where the profile is too
// short): without noise it lies within about 0.01 pixel of the true edge line on a
// sharp step and 0.04 on a step blurred by a Gaussian of 1.5 pixels. The diagnostics
// recorder is not written to.
void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& magnitude, kcPelBuffer<std::uint8_t>& angle,
                  std::vector<kcEdgelet>& edgelets, kcDiagObject* diag = nullptr);
// The images only.
void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  kcPelBuffer<std::uint8_t>& magnitude, kcPelBuffer<std::uint8_t>& angle,
                  kcDiagObject* diag = nullptr);
// The edgelets only.
void kfEdgeDetect(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                  std::vector<kcEdgelet>& edgelets, kcDiagObject* diag = nullptr);

// The pels of the edgelets alone, as an image over the input's window (offset and client
// transform copied): peakValue at exactly the pels kfEdgeDetect would report as edgelets
// with these parameters, background elsewhere. Several times cheaper than the edgelets on
// textured images, where nearly every pel is one: no sub-pixel position, angle or list.
void kfEdgePeakPels(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                    kcPelBuffer<std::uint8_t>& out, std::uint8_t peakValue, std::uint8_t background);

// True peaks: keeps a magnitude where it is at least level (and above 0) and a maximum
// along the gradient direction, 0 elsewhere; returns the number of pixels kept.
// The magnitude is compared with the magnitudes one column (or row, whichever axis is
// nearer the gradient) back and ahead along the gradient direction of the angle code,
// each interpolated linearly between the axis neighbour and the diagonal neighbour that
// bracket the direction. A pixel is a peak when it is greater than the one back and not
// less than the one ahead, so a plateau of equal magnitudes keeps exactly one pixel and
// a blurred edge thins to a line one pixel wide across the gradient. The outermost ring
// of the window is never a peak. The output covers the magnitude image's window (offset
// and client transform copied). magnitude and angle must have the same window size
// (kcBadArgument).
long kfTruePeak(const kcPelBuffer_const<std::uint8_t>& magnitude,
                const kcPelBuffer_const<std::uint8_t>& angle, int level, kcPelBuffer<std::uint8_t>& peak);

// Internal: kfEdgeDetect (the outputs given as pointers, null for one not wanted) and
// kfTruePeak computed with the portable lanes that targets without SSE2 use instead of
// the vector ones. They give the same bits; the tests hold the two against each other.
void kf_EdgeDetectPortable(const kcPelBuffer_const<std::uint8_t>& image, const kcEdgeletParams& params,
                           kcPelBuffer<std::uint8_t>* magnitude, kcPelBuffer<std::uint8_t>* angle,
                           std::vector<kcEdgelet>* edgelets);
long kf_TruePeakPortable(const kcPelBuffer_const<std::uint8_t>& magnitude,
                         const kcPelBuffer_const<std::uint8_t>& angle, int level,
                         kcPelBuffer<std::uint8_t>& peak);
