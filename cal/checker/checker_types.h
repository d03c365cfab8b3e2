// Records of the checkerboard corner finder: the tiles of one colour ("checkers"), the
// vertices where two of them touch ("corners"), and the stages that build and label them.
//
// On a checkerboard the tiles of one colour touch only at vertices, diagonally:
//
//     +----+----+----+
//     |####|    |####|        # = a checker (segmented tile)
//     |####|    |####|        * = a corner shared by two checkers (their checker pair)
//     +----*----*----+
//     |    |####|    |        an interior checker has 4 neighbour checkers and 4 corners;
//     |    |####|    |        each side of a checker runs between two of its corners
//     +----*----*----+
//
// Corners point into the finder's corner vector and checkers into its checker vector, so
// both vectors are reserved before the first pointer is taken and never reallocate.
#pragma once

#include <cfloat>
#include <cstdint>
#include <vector>

#include "kcalib/calibftr.h"
#include "toolkit/std/line.h"
#include "toolkit/std/pair.h"
#include "toolkit/std/polyline.h"

struct kc_Checker;

// A vertex of the board.
struct kc_Corner {
  static constexpr long kUnlabelled = 2147483647;

  // A refined position exists (position and precision are valid only then).
  bool computed = false;
  kcVector<2> position{DBL_MAX, DBL_MAX};
  // RMS distance of the corner from its lines.
  double precision = DBL_MAX;
  // Grid coordinates (i, j); unlabelled while i == kUnlabelled.
  kcPair<long> label{kUnlabelled, kUnlabelled};
  // The two diagonal checkers that touch here; a border corner has only the first.
  kc_Checker* checkers[2] = {nullptr, nullptr};
  // Tile-side lines through the vertex (at most 4), with for each: whether the line belongs
  // to the first checker of the pair, and whether this corner is the first end of the side.
  std::vector<kcFLine> lines;
  std::vector<bool> fromFirstChecker;
  std::vector<bool> sideStart;
  // Adjacent vertices along the measured tile sides.
  std::vector<kc_Corner*> neighbours;

  kc_Corner() {
    lines.reserve(4);
    fromFirstChecker.reserve(4);
    sideStart.reserve(4);
    neighbours.reserve(4);
  }
  kc_Corner(kc_Checker* a, kc_Checker* b) : kc_Corner() {
    checkers[0] = a;
    checkers[1] = b;
  }
  bool isLabelled() const { return label.first != kUnlabelled; }
  bool hasChecker(const kc_Checker* c) const { return c != nullptr && (checkers[0] == c || checkers[1] == c); }
  // Attaches a fitted tile side (at most 4 per corner).
  void addLine(const kcFLine& line, bool fromFirst, bool start);
};

// A tile of the segmented colour.
struct kc_Checker {
  // Neighbour checkers (diagonal tiles that touch this one), 4 slots; a fifth link grows
  // the slots to 5 and rejects the checker, further ones are ignored.
  std::vector<kc_Checker*> nbrs;
  int nNbrs = 0;
  bool rejected = false;
  // Corners shared with the neighbour checkers (one per link) plus border corners; at most 5.
  std::vector<kc_Corner*> corners;
  int nCorners = 0;
  // From the tile's blob.
  kcRect boundingBox;
  kcVector<2> center;
  kcRadian angle;
  kcVector<2> centerOfMass;
  // The grown, convex tile outline (client coordinates of the working image), its bounding
  // rectangle and area; area is -1 until a polygon is set.
  kcPolyline polygon;
  kcRect polygonBox;
  double area = -1.0;

  kc_Checker() : nbrs(4, nullptr), corners(4, nullptr) {}

  void setPolygon(const kcPolyline& p);
  void addNeighbour(kc_Checker* b);
  void addCorner(kc_Corner* c);
  // Removes b from the neighbour slots and the first corner whose pair contains b.
  void removeNeighbour(const kc_Checker* b);
  // The corner shared with neighbour b, or null.
  kc_Corner* sharedCorner(const kc_Checker* b) const;
  bool isNeighbour(const kc_Checker* b) const;
};

// A corner with an angle (radians); sorted by ascending angle.
struct kc_CornerAngle {
  kc_Corner* corner;
  double angle;
  bool operator<(const kc_CornerAngle& o) const { return angle < o.angle; }
};

// ---- stages (the finder's driver calls them in this order) ----

// Segmentation: the tiles of one colour as checkers. Variant by uniform lighting.
class kcBlobResults;
class kcBlob;
void kf_SegmentCheckers(const kcPelBuffer_const<unsigned char>& image, const kcAffineRectangle& fidRect1,
                        const kcAffineRectangle& fidRect2, const kcCalib2VertexFeatureParams& params, bool uniform,
                        std::vector<kc_Checker>& checkers, kcPelBuffer<unsigned char>& tileImage,
                        kcBlobResults& blobResults, std::vector<kcBlob*>& blobs, kcDiagObject* diag);
void kf_BuildCheckers(const kcPelBuffer_const<unsigned char>& image, const kcPelBuffer_const<unsigned char>& tileImage,
                      const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                      const std::vector<kcBlob*>& blobs, bool uniform, std::vector<kc_Checker>& checkers,
                      kcDiagObject* diag);

// Mesh: touching checkers become neighbours, each link one corner.
void kf_BuildCornerMesh(const kcPelBuffer_const<unsigned char>& image, bool secondPass,
                        std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners, kcDiagObject* diag);

// Refinement: fit the tile sides, attach lines to corners, link neighbouring corners; then
// intersect each corner's lines.
void kf_RefineCorners(const kcPelBuffer_const<unsigned char>& image, const kcCalib2VertexFeatureParams& params,
                      std::vector<kc_Checker>& checkers, std::vector<kc_Corner>& corners, kcDiagObject* diag);
class kcGraphicList;
void kf_ComputeCornerPositions(const kcCalib2VertexFeatureParams& params, std::vector<kc_Corner>& corners,
                               kcGraphicList& graphics);

// Labelling.
kc_Corner* kf_FindStartCornerNearPoint(const kcVector<2>& point, std::vector<kc_Corner>& corners,
                                       kcVector<2>& axisA, kcVector<2>& axisB, kcDiagObject* diag);
void kf_PropagateLabels(std::vector<kc_Corner*>& queue, const kcXform<2>& labelling);
// Fiducial mode: the index of the start corner beside the fiducial junction, or -1; and the
// second anchor corner (set only when one is found).
long kf_FindStartCornerAtFiducial(const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                                  const kcVector<2>& fidPoint, const kcVector<2>& axisA, const kcVector<2>& axisB,
                                  std::vector<kc_Corner>& corners, std::vector<kc_Checker>& checkers,
                                  const kcCalib2VertexFeatureParams& params, kcDiagObject* diag);
void kf_FindSecondFiducialCorner(std::vector<kc_Corner>& corners, const kcVector<2>& fidPoint,
                                 const kcVector<2>& axisA, const kcVector<2>& axisB, const kcVector<2>& startPosition,
                                 const kcCalib2VertexFeatureParams& params, kc_Corner*& result);

// The finder: (image point, plate point) pairs of every labelled, computed vertex, sorted by
// plate row then column.
void kfCheckerboardCornerFind(const kcPelBuffer_const<unsigned char>& image, const kcCalib2VertexFeatureParams& params,
                              const kcAffineRectangle& fidRect1, const kcAffineRectangle& fidRect2,
                              const kcVector<2>& axisA, const kcVector<2>& axisB, const kcVector<2>& fidPoint,
                              std::vector<kcPair<kcVector<2>>>& out, kcDiagObject* diag);
