// Dot segmentation and filtering, the first stage of a grid calibration run.
//
// Steps:
//   1. threshold: the mean grey value on the image's strongest edge peaks;
//   2. a soft band around it, as wide as a fraction of the edges' contrast;
//   3. soft blob segmentation with the requested polarity; with automatic polarity the
//      other polarity when the first one finds too few blobs or segments the background;
//   4. area limits around the median blob;
//   5. dot filters: box aspect, fill ratio, area, distance from the border;
//   6. the marker: two elongated bars of the hard segmentation whose axes cross roughly
//      perpendicular.
// Writes the edge and segmented images, threshold, polarity, imagePoints (the accepted
// dots, in area order), isMarkerFound and the marker point into the results.
#pragma once

#include <cstdint>

#include "kcalib/calib.h"

// --- 1. threshold selection ---
// Edge detection: Gaussian sigma (pixels) before the gradient, and the smallest gradient
// magnitude of an edgelet (grey levels per pixel). A larger sigma steadies the edges of
// noisy images but merges those of small dots.
inline constexpr double kc_SegEdgeSigma = 0.89;
inline constexpr double kc_SegEdgeMagnitude = 12.0;
// Level of the true-peak selection: weaker peaks are noise, not dot outlines.
inline constexpr int kc_SegPeakLevel = 12;
// The threshold is taken on the strongest kc_SegTopFraction of the edge peaks, cut at
// (1 - kc_SegCutFraction) of the weakest of them: the outlines of the dots, not texture.
inline constexpr double kc_SegTopFraction = 0.25;
inline constexpr double kc_SegCutFraction = 0.35;
// Threshold used when the image has no edge at all.
inline constexpr int kc_SegDefaultThreshold = 150;

// --- 2. the soft band ---
// Band width = kc_SegBandFraction x the edges' contrast estimate, kept within
// [kc_SegMinBand, kc_SegMaxBand] grey levels: a narrow band gives binary-like centres, a
// wide one lets the background's noise into the blobs.
inline constexpr double kc_SegBandFraction = 0.2;
inline constexpr double kc_SegMinBand = 8.0;
inline constexpr double kc_SegMaxBand = 100.0;
// Contrast estimate when the edges give none.
inline constexpr double kc_SegDefaultContrast = 8.0;
// Weight levels between the band's ends (softness + 2 levels in all).
inline constexpr int kc_SegSoftness = 6;

// --- 3. blob runs ---
// Blobs smaller than this (pixels) are noise whatever the plate: a dot needs some
// interior for an accurate centre.
inline constexpr double kc_SegMinBlobArea = 25.2;
// Blobs within this many pixels of the image border are cut by it and never listed.
inline constexpr int kc_SegListMargin = 2;
// Plausibility of a soft run: blobs of at least kc_SegLargeBlobFraction of the image are
// the large ones; when the two largest cover more than kc_SegBackgroundFraction of the
// image, the background was segmented as foreground (the wrong polarity).
inline constexpr double kc_SegLargeBlobFraction = 0.05;
inline constexpr double kc_SegBackgroundFraction = 0.5;
// The hard run keeps the blobs whose principal aspect is below this: the marker's bars.
inline constexpr double kc_SegBarAspect = 0.4;

// --- 4. area limits ---
// The mean deviation from the median area is taken over the middle kc_SegAreaCoreFraction
// of the blobs (the extremes would widen it), and the limits lie kc_SegAreaDeviations of
// it on either side of the median.
inline constexpr double kc_SegAreaCoreFraction = 0.9;
inline constexpr double kc_SegAreaDeviations = 6.0;

// --- 5. dot filters ---
// Height / width of the bounding box within 1 +- kc_SegBoxAspectSlack: two merged dots or
// a bar fail it; tilted plates foreshorten dots into ellipses, so not much less.
inline constexpr double kc_SegBoxAspectSlack = 0.33;
// Dots within this many pixels of the border are left out (their outline may be cut).
inline constexpr int kc_SegDotMargin = 5;

// --- 6. the marker ---
// A bar is at least this many mean dot widths long; the crossing angle lies strictly
// between kc_SegMarkerMinAngle and kc_SegMarkerMaxAngle (radians, 63 and 117 degrees).
inline constexpr double kc_SegBarMinLength = 1.75;
inline constexpr double kc_SegMarkerMinAngle = 1.0995574287564276;
inline constexpr double kc_SegMarkerMaxAngle = 2.0420352248333655;

// Dot segmentation on the working image (its client transform the identity), with the
// parameters' polarity and fill-ratio bounds. Raises TooFewDotsFound when fewer than 2
// blobs remain.
void kf_SegmentDots(const kcPelBuffer_const<unsigned char>& image, kcCalibDefs::Polarity polarity,
                    double minRatio, double maxRatio, kcGridCalibResults& results);

// Threshold selection from the strong edges of the image (offset (0, 0) assumed): the
// mean grey value on the edge mask, or -1 when there is none. contrast receives the
// contrast estimate (kc_SegDefaultContrast when no edge peak exists); edgeImage the
// encoded mask, shifted by the image offset given.
int kf_SelectThreshold(const kcPelBuffer_const<unsigned char>& image, double topFraction, double cutFraction,
                       double& contrast, kcRLEBuffer& edgeImage, int imageOffsetX, int imageOffsetY);

// Truncated mean of the histogram's values from `from` up, or -1 when those bins are empty.
int kf_HistogramMeanFrom(const std::uint32_t hist[256], int from);
// Mean of the values 1..255 rounded to the nearest integer (halves up), or -1 when empty.
int kf_HistogramRoundedMean(const std::uint32_t hist[256]);
