// Writes a diagnostics recorder to a folder that a person opens in a browser.
//
// Per record, with a file stem of the record's 1-based index and its name made safe for
// a file name (letters, digits, '-', '_' and '.', no "..", at most 60 characters):
//   stem.png  its image (contrast-stretched when recorded so);
//   stem.svg  its sketches drawn over its image, or, for a record without an image,
//             over the image of the nearest record before it that has one (the PNG is
//             referenced by its file name, so keep the folder together);
//   stem.txt  its text.
// index.html opens with the summary when one is given (the result or why it failed, the
// counts and the time, and what was found drawn over the input image), then shows every
// record in order, nested by level, with its picture (SVG inline) and text. Runs of three or
// more sibling records that differ only in the numbers of their names (the per-column
// "Neighbors at x = 12.5" pictures, say) and hold the same kinds of content fold into one
// collapsible group. Names and texts are escaped for HTML and XML. The page needs no script.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "toolkit/diag/diag.h"

// The head of the report: what a person wants to see before the records.
struct kcDiagSummary {
  std::string title;  // say "kcalib checker: board.png"
  bool failed = false;
  std::string result;                                      // one line: the result, or why it failed
  std::vector<std::pair<std::string, std::string>> facts;  // name and value, in order
  // The input image with the overlay (image coordinates) drawn over it; unbound: no picture.
  kcPelBuffer_const<unsigned char> image;
  kcGraphicList overlay;
};

// Creates the folder (and its parents) if needed and writes the files, replacing files
// of the same names; with a summary also "summary.png" (the image under the overlay).
// kcBadArgument when a file or the folder cannot be written.
void kfDiagExport(const kcDiagObject& diag, const std::string& dir, const kcDiagSummary* summary = nullptr);

// The key under which records fold together: the name with every number (digits with an
// optional sign, decimal point and fraction) replaced by '#' ("Neighbors at x = #").
std::string kfDiagGroupKey(const std::string& name);

// The file stem of record index (0-based) named name: "0001_Input_Image" for the first
// record named "Input Image".
std::string kfDiagFileStem(std::size_t index, const std::string& name);
// Text escaped for HTML and XML content and attribute values.
std::string kfEscapeXml(const std::string& text);
