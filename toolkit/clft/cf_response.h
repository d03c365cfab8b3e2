// Checker finder, first stages: the image pyramid and the ring corner response on each
// level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A read-only 8-bit plane: level 0 views the caller's image, the others own their pixels.
// Pixel (x, y) covers [x, x + 1) x [y, y + 1) of the plane's coordinates.
struct kc_CfPlane {
  const std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
  int width = 0;
  int height = 0;
  std::uint8_t at(int x, int y) const { return data[std::ptrdiff_t(y) * stride + x]; }
  const std::uint8_t* row(int y) const { return data + std::ptrdiff_t(y) * stride; }
};

// Levels stop once a side would drop below this: a level must hold a few tiles of the
// smallest size the ring response finds (about 7 pixels). Lower it to find boards that
// are tiny in tiny images; raise it to save the coarsest levels' work.
inline constexpr int kc_CfMinLevelSide = 24;
// At most this many levels: level 6 turns 300-pixel tiles into 5-pixel ones, past what
// any board needs.
inline constexpr int kc_CfMaxLevels = 7;

// Level L + 1 averages 2 x 2 pixels of level L (rounded); odd last rows and columns are
// dropped, so continuous coordinates of level L are those of level 0 divided by 2^L.
class kc_CfPyramid {
 public:
  void build(const kc_CfPlane& base);
  int levels() const { return int(planes_.size()); }
  const kc_CfPlane& level(int l) const { return planes_[std::size_t(l)]; }

 private:
  std::vector<kc_CfPlane> planes_;
  std::vector<std::vector<std::uint8_t>> storage_;
};

// Radius of the response's ring of 16 samples. Five pixels keeps the ring inside the four
// tiles of a vertex once tiles are about 7 pixels on the level, and far enough out that a
// blur of 1-2 pixels leaves most of the contrast.
inline constexpr int kc_CfRingRadius = 5;
// Offsets of the ring's samples, counter-clockwise in steps of about 22.5 degrees
// (y down: +y is the next quarter after +x).
inline constexpr int kc_CfRing[16][2] = {{5, 0},  {5, 2},  {4, 4},  {2, 5},   {0, 5},   {-2, 5},
                                         {-4, 4}, {-5, 2}, {-5, 0}, {-5, -2}, {-4, -4}, {-2, -5},
                                         {0, -5}, {2, -5}, {4, -4}, {5, -2}};
// Pixels where the ring does not fit carry this response.
inline constexpr std::int16_t kc_CfNoResponse = -32768;  // also the clamp of very low scores

// The response, 5 times the ring score so that it stays an exact integer:
//   5 SR - 10 DR - |5 (ring sum) - 16 (sum of the centre pixel and its 4 neighbours)|,
// SR = sum over n < 4 of |(In + In+8) - (In+4 + In+12)|, DR = sum over n < 8 of |In - In+8|,
// clamped at -32768. An ideal vertex of contrast C scores about 40 C. DR counts twice:
// it is 0 at a vertex whatever the blur, and doubling it keeps noise and texture, where it
// matches SR, far below the peak floor.
struct kc_CfResponse {
  std::vector<std::int16_t> values;
  int width = 0;
  int height = 0;
  std::int16_t at(int x, int y) const { return values[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
  const std::int16_t* row(int y) const { return values.data() + std::size_t(y) * std::size_t(width); }
};

// The response of every pixel of the plane (kc_CfNoResponse within kc_CfRingRadius of
// the border), on the widest SIMD lanes the processor has.
void kf_CfCornerResponse(const kc_CfPlane& plane, kc_CfResponse& out);
// The same through given lanes; all give identical values bit for bit: the portable ones,
// the baseline SIMD ones (SSE2 on x86-64) and, where KC_CF_RESPONSE_AVX2 is 1 and the
// processor has AVX2, AVX2.
void kf_CfCornerResponsePortable(const kc_CfPlane& plane, kc_CfResponse& out);
void kf_CfCornerResponseBaseline(const kc_CfPlane& plane, kc_CfResponse& out);
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KC_CF_RESPONSE_AVX2 1
void kf_CfCornerResponseAvx2(const kc_CfPlane& plane, kc_CfResponse& out);
#else
#define KC_CF_RESPONSE_AVX2 0
#endif
// The plane smoothed by the 3 x 3 binomial kernel [1 2 1] x [1 2 1] / 16 (border pixels
// replicated, rounded to nearest), into storage, which out then views. The response reads
// this rather than the plane itself: on sharp edges the ring's pixels take a tile's level
// or the next one's depending on where the vertex sits within its pixel, and along the
// pixel axes every vertex of a board shares that phase; at a pixel corner the axial samples
// and the centre cross then see unbalanced tiles and the response of the whole board drops
// below the floor. A blur of 0.7 pixel makes the samples follow the vertex smoothly and
// costs the ring little contrast on tiles of 7 pixels and up.
void kf_CfSmooth(const kc_CfPlane& in, std::vector<std::uint8_t>& storage, kc_CfPlane& out);

// One pixel by the plain formula (for tests and spot checks).
int kf_CfCornerResponseAt(const kc_CfPlane& plane, int x, int y);

// A local maximum of the response: pixel, sub-pixel position (plane coordinates, pixel
// centres at + 0.5) from a parabola through the 3 x 3 values, and the value.
struct kc_CfPeak {
  float x = 0.0f;
  float y = 0.0f;
  std::int16_t value = 0;
};

// The strict 5 x 5 local maxima at or above `floor` (ties go to the first in raster order;
// vertices are at least 7 pixels apart on the level that finds them),
// at most maxPeaks of them, the strongest kept.
void kf_CfFindPeaks(const kc_CfResponse& response, int floor, std::size_t maxPeaks,
                    std::vector<kc_CfPeak>& peaks);
