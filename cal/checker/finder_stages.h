// Stages of the corner finder's driver that are not declared with the records.
#pragma once

#include "cal/checker/checker_types.h"

// One pair per computed, labelled corner: (position, label * pitch).
void kf_MakeCorrespondences(const std::vector<kc_Corner>& corners, const kcVector<2>& pitch,
                            std::vector<kcPair<kcVector<2>>>& out);
// Plate y first (equal within 1e-15), then plate x.
void kf_SortByPlateRowThenColumn(std::vector<kcPair<kcVector<2>>>& out);
