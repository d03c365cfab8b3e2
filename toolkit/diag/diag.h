// The diagnostics recorder: an append-only list of named records, each holding any of an
// 8-bit image, named sketches (graphic lists) and text, at a nesting level.
//
// The recorder belongs to the caller; algorithms only append to it, and only when it is
// present and the caller's flag word enables the category (kcDiagObject::shouldRecord).
// Recording never changes a result and never throws for a null recorder or an unbound
// image. A recorder is not for sharing between concurrent calls.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "toolkit/diag/graphics.h"
#include "toolkit/std/pelbuffer.h"

// Coordinate systems of a sketch: the frame its shapes' coordinates are given in,
// relative to the image that the sketch is drawn over.
enum keDiagCoords : int {
  eDiagClientCoords = 1,  // client coordinates of that image (its client-from-image transform)
  eDiagImageCoords = 2,   // image (pixel) coordinates of that image
};

class kcDiagRecord {
 public:
  // A named graphic list with the coordinate system (keDiagCoords) of its shapes.
  struct Sketch {
    std::string name;
    kcGraphicList graphics;
    int coordinateSystem = eDiagImageCoords;
  };

  // The record's name.
  const std::string& recordAnnotation() const { return name_; }
  void recordAnnotation(const std::string& text) { name_ = text; }

  // Stores a deep copy of the image (window, offset and client transform kept); an
  // unbound image leaves the record without image. With stretch set, a display maps the
  // image's darkest..brightest pels to black..white (for label and edge images whose
  // values are small); false shows the pels as they are.
  void image(const kcPelBuffer_const<unsigned char>& img, bool stretch);
  bool hasImage() const { return image_.isBound(); }
  const kcPelBuffer<unsigned char>& image() const { return image_; }
  bool imageStretch() const { return stretch_; }

  // Attaches a sketch; records can hold several, drawn in the order attached.
  void sketch(const kcGraphicList& sketch, int coordinateSystem, const std::string& name);
  const std::vector<Sketch>& sketches() const { return sketches_; }

  // The record's text.
  void text(const std::string& t) { text_ = t; }
  const std::string& text() const { return text_; }

  // Nesting depth: 0 at top level, one more inside each kcDiagIncrementLevel.
  int level() const { return level_; }

 private:
  friend class kcDiagObject;
  std::string name_;
  kcPelBuffer<unsigned char> image_;
  bool stretch_ = false;
  std::vector<Sketch> sketches_;
  std::string text_;
  int level_ = 0;
};

class kcDiagObject {
 public:
  // Categories of the flag word. Each record-writing step tests its own category.
  static constexpr unsigned long eDiagInputs = 0x10000;         // inputs: source image, parameters
  static constexpr unsigned long eDiagResults = 0x20000;        // results drawn over the image
  static constexpr unsigned long eDiagIntermediates = 0x40000;  // intermediate stages (neighbours, symbols)
  static constexpr unsigned long eDiagAll = eDiagInputs | eDiagResults | eDiagIntermediates;

  // True when the flag word enables category what.
  static bool shouldRecord(unsigned long flags, unsigned long what) { return (flags & what) != 0; }

  // Appends an empty record at the current level and returns it. References to records
  // stay valid while more records are appended.
  kcDiagRecord& newDiagRecord();
  std::size_t numRecords() const { return records_.size(); }
  // The record at index i (0 = first appended); kcBadArgument when out of range.
  kcDiagRecord& diagRecord(std::size_t i);
  const kcDiagRecord& diagRecord(std::size_t i) const;

  // The level that new records get.
  int level() const { return level_; }

 private:
  friend class kcDiagIncrementLevel;
  std::deque<kcDiagRecord> records_;
  int level_ = 0;
};

// Scoped nesting: records appended to the recorder during this object's life are one
// level deeper. A null recorder is allowed (nothing happens).
class kcDiagIncrementLevel {
 public:
  explicit kcDiagIncrementLevel(kcDiagObject* diag) : diag_(diag) {
    if (diag_) ++diag_->level_;
  }
  ~kcDiagIncrementLevel() {
    if (diag_) --diag_->level_;
  }
  kcDiagIncrementLevel(const kcDiagIncrementLevel&) = delete;
  kcDiagIncrementLevel& operator=(const kcDiagIncrementLevel&) = delete;

 private:
  kcDiagObject* diag_;
};

// Appends a record named name holding the image (see kcDiagRecord::image for stretch).
void kf_AddImage(kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& image, const std::string& name,
                 bool stretch);
// Appends a record named name holding the graphic list as one sketch of the same name in
// the given coordinate system (keDiagCoords). Such a record has no image of its own: a
// display draws it over the image of the nearest record before it that has one.
void kf_AddGraphics(kcDiagObject* diag, const kcGraphicList& graphics, const std::string& name,
                    int coordinateSystem);
// Appends a record named name holding the text.
void kf_AddText(kcDiagObject* diag, const std::string& text, const std::string& name);
