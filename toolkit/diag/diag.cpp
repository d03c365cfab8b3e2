/*
 * Gives kcDiagRecord its image and sketch setters and kcDiagObject its record creation and checked
 * indexing. The kf_Add helpers each append one named record, and only when a recorder is given. A
 * new record takes the recorder's level at the moment it is created.
 */
#include "toolkit/diag/diag.h"

void kcDiagRecord::image(const kcPelBuffer_const<unsigned char>& img, bool stretch) {
  // A deep copy: the caller may reuse or change its buffer after recording.
  image_ = img.isBound() ? kfPelCopy(img) : kcPelBuffer<unsigned char>();
  stretch_ = stretch;
}

void kcDiagRecord::sketch(const kcGraphicList& sketch, int coordinateSystem, const std::string& name) {
  sketches_.push_back({name, sketch, coordinateSystem});
}

kcDiagRecord& kcDiagObject::newDiagRecord() {
  // Appending at the end of the std::deque keeps references to earlier records valid. The level is
  // copied now, so a later kcDiagIncrementLevel does not move this record.
  kcDiagRecord& r = records_.emplace_back();
  r.level_ = level_;
  return r;
}

kcDiagRecord& kcDiagObject::diagRecord(std::size_t i) {
  if (i >= records_.size())
    throw kcBadArgument("kcDiagObject::diagRecord: index " + std::to_string(i) + " out of range (" +
                        std::to_string(records_.size()) + " records)");
  return records_[i];
}

const kcDiagRecord& kcDiagObject::diagRecord(std::size_t i) const {
  // Reuses the checked non-const overload, so an index out of range throws the same kcBadArgument.
  return const_cast<kcDiagObject*>(this)->diagRecord(i);
}

void kf_AddImage(kcDiagObject* diag, const kcPelBuffer_const<unsigned char>& image, const std::string& name,
                 bool stretch) {
  if (!diag) return;
  kcDiagRecord& r = diag->newDiagRecord();
  r.recordAnnotation(name);
  r.image(image, stretch);
}

void kf_AddGraphics(kcDiagObject* diag, const kcGraphicList& graphics, const std::string& name,
                    int coordinateSystem) {
  if (!diag) return;
  kcDiagRecord& r = diag->newDiagRecord();
  r.recordAnnotation(name);
  r.sketch(graphics, coordinateSystem, name);
}

void kf_AddText(kcDiagObject* diag, const std::string& text, const std::string& name) {
  if (!diag) return;
  kcDiagRecord& r = diag->newDiagRecord();
  r.recordAnnotation(name);
  r.text(text);
}
