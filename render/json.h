// A small JSON writer for ground truth files and the tool's --json output.
#pragma once

#include <string>

// Appends v to out as a JSON number (non-finite values become null).
void kfJsonNumber(std::string& out, double v);
// Appends s to out as a JSON string with escapes.
void kfJsonString(std::string& out, const std::string& s);
