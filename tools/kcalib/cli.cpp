#include "tools/kcalib/cli.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "render/json.h"

kc_Args::kc_Args(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) args_.push_back(argv[i]);
  used_.assign(args_.size(), false);
}

bool kc_Args::flag(const std::string& name) {
  for (std::size_t i = 0; i < args_.size(); ++i)
    if (!used_[i] && args_[i] == name) {
      used_[i] = true;
      return true;
    }
  return false;
}

std::string kc_Args::value(const std::string& name) {
  for (std::size_t i = 0; i < args_.size(); ++i)
    if (!used_[i] && args_[i] == name) {
      if (i + 1 >= args_.size()) throw kc_UsageError(name + " needs a value");
      used_[i] = used_[i + 1] = true;
      return args_[i + 1];
    }
  return {};
}

std::vector<double> kc_Args::numbers(const std::string& name, std::size_t count, bool allowSingle) {
  std::string v = value(name);
  if (v.empty()) return {};
  std::vector<double> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = v.find(',', start);
    std::string part = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    char* end = nullptr;
    double d = std::strtod(part.c_str(), &end);
    if (part.empty() || end == nullptr || *end != '\0') throw kc_UsageError(name + ": not a number: '" + part + "'");
    out.push_back(d);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (out.size() == 1 && allowSingle) out.resize(count, out[0]);
  if (out.size() != count) throw kc_UsageError(name + " takes " + std::to_string(count) + " comma-separated numbers");
  return out;
}

double kc_Args::number(const std::string& name, double fallback) {
  std::vector<double> v = numbers(name, 1, true);
  return v.empty() ? fallback : v[0];
}

std::string kc_Args::positional(const char* what) {
  std::string found;
  for (std::size_t i = 0; i < args_.size(); ++i)
    if (!used_[i] && (args_[i].empty() || args_[i][0] != '-')) {
      if (!found.empty()) throw kc_UsageError(std::string("more than one ") + what + " given");
      found = args_[i];
      used_[i] = true;
    }
  if (found.empty()) throw kc_UsageError(std::string("missing ") + what);
  return found;
}

void kc_Args::finish() const {
  for (std::size_t i = 0; i < args_.size(); ++i)
    if (!used_[i]) throw kc_UsageError("unknown or misplaced argument '" + args_[i] + "'");
}

void kfJsonVector(std::string& out, const kcVector<2>& v) {
  out += '[';
  kfJsonNumber(out, v.x());
  out += ',';
  kfJsonNumber(out, v.y());
  out += ']';
}

void kfJsonPoints(std::string& out, const std::vector<kcVector<2>>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    kfJsonVector(out, v[i]);
  }
  out += ']';
}

std::string kfExceptionName(const kcException& e) {
  std::string name = e.persistentClassName();
  if (!name.empty()) return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(typeid(e).name());
}

std::string kfJsonError(const kcException& e) {
  std::string out = "{\"error\":{\"type\":";
  kfJsonString(out, kfExceptionName(e));
  out += ",\"number\":" + std::to_string(e.errorNumber()) + ",\"message\":";
  kfJsonString(out, e.message());
  out += "}}";
  return out;
}
