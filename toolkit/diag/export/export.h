// Writes a diagnostics recorder to a folder that a person opens in a browser.
//
// Per record, with a file stem of the record's 1-based index and its name made safe for
// a file name (letters, digits, '-', '_' and '.', no "..", at most 60 characters):
//   stem.png  its image (contrast-stretched when recorded so);
//   stem.svg  its sketches drawn over its image, or, for a record without an image,
//             over the image of the nearest record before it that has one (the PNG is
//             referenced by its file name, so keep the folder together);
//   stem.txt  its text.
// index.html shows every record in order, nested by level, with its picture (SVG inline)
// and text. Names and texts are escaped for HTML and XML.
#pragma once

#include <string>

#include "toolkit/diag/diag.h"

// Creates the folder (and its parents) if needed and writes the files, replacing files
// of the same names. kcBadArgument when a file or the folder cannot be written.
void kfDiagExport(const kcDiagObject& diag, const std::string& dir);

// The file stem of record index (0-based) named name: "0001_Input_Image" for the first
// record named "Input Image".
std::string kfDiagFileStem(std::size_t index, const std::string& name);
// Text escaped for HTML and XML content and attribute values.
std::string kfEscapeXml(const std::string& text);
