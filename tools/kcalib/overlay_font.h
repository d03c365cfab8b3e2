// The overlay's built-in font: 5 x 7 pels per glyph for printable ASCII (32 to 126), in a
// 6 x 9 cell (one column and two rows of spacing).
#pragma once

#include <cstdint>

inline constexpr int kcFontGlyphWidth = 5;
inline constexpr int kcFontGlyphHeight = 7;
inline constexpr int kcFontAdvance = 6;
inline constexpr int kcFontLineHeight = 9;

// The glyph of byte c as 7 rows, top first; bit 4 of a row is its leftmost pel. Bytes outside
// 32..126 give the glyph of '?'.
const std::uint8_t* kfFontGlyph(unsigned char c);
