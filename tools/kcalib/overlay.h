// Overlay pictures: a graphic list (the diagnostics' shapes, in image coordinates) drawn in
// colour over a grey image and written as a PNG, so that a person sees what was found.
//
// Shapes follow the pixel convention (pixel (i, j) covers [i, i + 1) x [j, j + 1)); lines and
// outlines are anti-aliased. Lengths that the graphics give in display pixels (line widths,
// icon sizes, text) are multiplied by a display scale, chosen from the image size so that
// marks stay visible on large images. Text uses a built-in 5 x 7 pel font (printable ASCII;
// other bytes show as '?'), drawn with a one-pel halo in the text's second colour.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/diag/graphics.h"
#include "toolkit/std/pelbuffer.h"

// An RGB picture, rows top-down, 3 bytes per pel.
struct kc_Rgb {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pels;
};

// The display scale for an image: 1 up to about 1300 pels on the longer side, then one
// more for every 900.
int kfOverlayScale(int width, int height);

// The image in colour, dimmed towards mid grey so that coloured marks stand out, with the
// graphics drawn over it (in list order, by layer).
kc_Rgb kfDrawOverlay(const kcPelBuffer_const<unsigned char>& image, const kcGraphicList& graphics, int scale);

// Writes the picture as an RGB PNG; kcBadArgument naming the file when it cannot.
void kfWriteRgbPng(const std::string& path, const kc_Rgb& picture);

// Width and height in pels of text in the built-in font at the scale (lines split at '\n').
void kfOverlayTextSize(const std::string& text, int scale, int& width, int& height);

// ---- marks that the commands draw ----

// A text tied to an image point; labels of higher rank are placed first.
struct kc_Label {
  kcVector<2> at;
  std::string text;
  int rank = 0;
};
// The rank of grid position (i, j): how many times both are divisible by 2 (0 and 0: the
// most). Placed by rank, the labels that fit on a dense grid form a regular lattice: every
// 2nd, 4th or 8th point in both directions.
int kfGridRank(long long i, long long j);
// Appends the labels, by rank and then in order, whose text boxes (placed just above and
// right of their points, at the display scale) do not overlap a label appended before: on a
// dense grid every few points keep their label and none hides another.
void kfAddLabels(kcGraphicList& overlay, const std::vector<kc_Label>& labels, const kcColor& color,
                 int scale);
// An arrow from a to b with a head at b (image coordinates).
void kfAddArrow(kcGraphicList& overlay, const kcVector<2>& a, const kcVector<2>& b, const kcColor& color);
// The typical distance between neighbouring points (median of each point's nearest-neighbour
// distance over at most a few hundred points); 0 for fewer than two points.
double kfTypicalSpacing(const std::vector<kcVector<2>>& points);
// The largest of 1, 2 or 5 times a power of ten that is at most x (x > 0).
double kfRoundScale(double x);
