// Stages of the corner finder's driver that are not declared with the records.
#pragma once

#include "cal/checker/checker_types.h"

// Fiducial start: the index of the corner between the checker with a single neighbour
// nearest the fiducial junction and that neighbour, or -1.
int kf_FindStartCornerAtFiducial(const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                 const kcVector<2>& fidPoint, const kcVector<2>& axisA, const kcVector<2>& axisB,
                                 std::vector<kc_Corner>& corners, std::vector<kc_Checker>& checkers,
                                 const kcCalib2VertexFeatureParams& params, kcDiagObject* diag);
// The second fiducial anchor (label (-2, -5)); result is set only when one is found.
void kf_FindSecondFiducialCorner(std::vector<kc_Corner>& corners, const kcVector<2>& fidPoint,
                                 const kcVector<2>& axisA, const kcVector<2>& axisB, const kcVector<2>& startPosition,
                                 const kcCalib2VertexFeatureParams& params, kc_Corner*& result);
// One pair per computed, labelled corner: (position, label * pitch).
void kf_MakeCorrespondences(const std::vector<kc_Corner>& corners, const kcVector<2>& pitch,
                            std::vector<kcPair<kcVector<2>>>& out);
// Plate y first (equal within 1e-15), then plate x.
void kf_SortByPlateRowThenColumn(std::vector<kcPair<kcVector<2>>>& out);
