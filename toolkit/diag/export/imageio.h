// Image files for the command-line tool and the diagnostics export: reading PNG, JPEG,
// BMP and PGM into an 8-bit grey image, writing PNG and PGM.
//
// Every failure (a file that cannot be opened or is not a regular file, an unknown or
// corrupt format, a size out of range) is a kcBadArgument whose message names the file and
// the reason.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "toolkit/std/pelbuffer.h"
#include "toolkit/std/rle.h"

// Largest image a file may declare, in pels: the limit of every image type (kcPelMaxPels,
// 2^28, e.g. 16384 x 16384). The size in the header is checked against it before anything
// is decoded, so a small compressed file that declares a huge image is refused at once
// instead of costing gigabytes, and every image that reads can also be processed.
inline constexpr std::int64_t kcImageFileMaxPels = kcPelMaxPels;

// Reads an image file as 8-bit grey. Only regular files are read (a pipe or a device would
// block or never end), and none larger than 2 GiB. Colour is converted to grey (luma weights 0.30,
// 0.59, 0.11), an alpha channel is dropped, 16-bit samples are scaled to 8 bits. The
// result has offset (0, 0) and the identity client transform. Formats: PNG, JPEG, BMP,
// PGM (binary P5 and plain P2, any maxval up to 65535) and binary PPM (P6); BMP rows may be
// stored bottom-up or top-down (negative height). Sides up to kcPelMaxSide and at most
// kcImageFileMaxPels pels.
kcPelBuffer<unsigned char> kfReadImageGrey(const std::string& path);
// The same from bytes in memory; what names the source in messages.
kcPelBuffer<unsigned char> kfDecodeImageGrey(const unsigned char* data, std::size_t size,
                                             const std::string& what = "image data");

// Writes the image's window as an 8-bit grey PNG. A window with no pels, like an unbound
// image, cannot be written (kcBadArgument, kcPel::UnboundWindow).
void kfWritePng(const std::string& path, const kcPelBuffer_const<unsigned char>& image);
// The PNG file's bytes.
std::vector<unsigned char> kfEncodePng(const kcPelBuffer_const<unsigned char>& image);
// Writes the image's window as a binary PGM (P5, maxval 255).
void kfWritePgm(const std::string& path, const kcPelBuffer_const<unsigned char>& image);
