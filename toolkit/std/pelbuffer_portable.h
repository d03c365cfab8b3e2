// Internal: the pel buffer operations with vector kernels (kfPelMap, kfPelHistogram)
// computed with the portable lanes (toolkit/std/lanes.h) that targets without SSE2 use.
// They give the same bits as the library's own; the tests hold the two against each other.
#pragma once

#include <cstdint>

#include "toolkit/std/pelbuffer.h"

void kf_PelMapPortable(const kcPelBuffer_const<std::uint8_t>& src, const kcPelBuffer<std::uint8_t>& dst,
                       const std::uint8_t table[256]);
void kf_PelHistogramPortable(const kcPelBuffer_const<std::uint8_t>& src, std::uint32_t hist[256]);
