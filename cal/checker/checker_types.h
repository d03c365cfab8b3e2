// Records of the checkerboard corner finder: the tiles of one colour ("checkers") and the
// vertices where two of them touch ("corners"). The stages that build and label them are
// declared in their own headers: segment.h, mesh.h, refine.h, label.h, and finder.h for the
// driver that runs them in order.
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

#include "toolkit/std/angle.h"
#include "toolkit/std/line.h"
#include "toolkit/std/pair.h"
#include "toolkit/std/polyline.h"
#include "toolkit/std/rect.h"
#include "toolkit/std/vector.h"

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
  bool hasChecker(const kc_Checker* c) const {
    return c != nullptr && (checkers[0] == c || checkers[1] == c);
  }
  // Attaches a fitted tile side (at most 4 per corner).
  void addLine(const kcFLine& line, bool fromFirst, bool start);
};

// A tile of the segmented colour.
struct kc_Checker {
  // An interior tile touches 4 diagonal neighbours: one slot each.
  static constexpr int kSlots = 4;

  // Neighbour checkers (diagonal tiles that touch this one), kSlots slots; a fifth link
  // grows the slots by one and rejects the checker, further ones are ignored.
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
  // Whether the polygon is convex and positively oriented (no turn to the right), which
  // lets overlaps be measured by a plain convex clip.
  bool convex = false;

  kc_Checker() : nbrs(kSlots, nullptr), corners(kSlots, nullptr) {}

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
