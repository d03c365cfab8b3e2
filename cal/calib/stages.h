// The stages of a grid calibration run, in the order the driver calls them.
#pragma once

#include <cstdint>
#include <vector>

#include "kcalib/calib.h"

// Message of the pitch check (driver and correspondence).
inline constexpr const char* kcGridPitchMessage = "Grid pitch must be greater than 0";

// Dot segmentation: threshold from the strong edges, soft blob segmentation with polarity
// fallback, dot filters and the marker search. Fills the results' edge and segmented
// images, threshold, polarity, imagePoints, isMarkerFound and marker point.
void kf_SegmentDots(const kcPelBuffer_const<unsigned char>& image, kcCalibDefs::Polarity polarity,
                    double minRatio, double maxRatio, kcGridCalibResults& results);

// Threshold selection from the strong edges of the image (offset (0, 0) assumed): the
// mean grey value on the edge mask, or -1 when there is none. contrast receives the
// contrast estimate (8 when no edge peak exists); edgeImage the encoded mask.
int kf_SelectThreshold(const kcPelBuffer_const<unsigned char>& image, double topFraction, double cutFraction,
                       double& contrast, kcRLEBuffer& edgeImage, int imageOffsetX, int imageOffsetY);

// Truncated mean of the histogram's values from `from` up, or -1 when those bins are empty.
int kf_HistogramMeanFrom(const std::uint32_t hist[256], int from);
// Mean of the values 1..255 rounded to the nearest integer (halves up), or -1 when empty.
int kf_HistogramRoundedMean(const std::uint32_t hist[256]);

// Grid correspondence: every dot gets its grid position in client units.
void kf_GridCorrespondence(double gridPitchX, double gridPitchY, bool isLeftHanded,
                           const std::vector<kcVector<2>>& dots, std::vector<kcVector<2>>& imagePoints,
                           std::vector<kcVector<2>>& clientPoints);

// Fitting and results.
void kf_FitPolynomial(kcCalibDefs::CalibType type, const std::vector<kcVector<2>>& clientPoints,
                      const std::vector<kcVector<2>>& imagePoints, kcGridCalibResults& results);
void kf_FitLinear(const std::vector<kcVector<2>>& clientPoints, const std::vector<kcVector<2>>& imagePoints,
                  kcGridCalibResults& results);
void kf_PlaceMarker(double gridPitchX, double gridPitchY, kcGridCalibResults& results);
void kf_ComputeResiduals(const std::vector<kcVector<2>>& clientPoints, const std::vector<kcVector<2>>& imagePoints,
                         kcGridCalibResults& results);
void kf_RemoveGridAngle(kcGridCalibResults& results);
