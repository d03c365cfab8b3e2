// JSON of the project's outputs (ground-truth files, the tool's results) through
// nlohmann-json: the shared pieces, so that every file writes points, transforms and
// numbers the same way.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "toolkit/std/vector.h"
#include "toolkit/std/xform.h"

// Version of the JSON layouts written here and by the tool ("version" in every object).
// Raise it when a field changes its meaning or goes away; added fields keep it.
inline constexpr int kcJsonFormatVersion = 1;

// A JSON value whose objects keep their keys in the order written ("version" first), so that
// files read well.
using kcJson = nlohmann::ordered_json;

// [x, y].
kcJson kfJsonVector(const kcVector<2>& v);
// {"matrix": [[m00, m01], [m10, m11]], "translation": [tx, ty]}: p -> matrix p + translation.
kcJson kfJsonXform(const kcXform<2>& x);
// The document as text on one line. Non-finite numbers come out as null (JSON has no NaN or
// infinity) and bytes that are not UTF-8 as U+FFFD, so the text is always valid JSON.
std::string kfJsonText(const kcJson& j);
