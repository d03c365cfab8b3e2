/*
 * Parses and checks option values for CLI11. kfParseNumbers splits the text on commas, reads each
 * part with strtod and tests it against a kc_Numbers shape, and describe builds the failure phrase
 * from that same shape. addChecked registers each option with the same parser used twice: once as
 * a validator that returns the failure phrase, and once in a callback that runs only after
 * validation has passed, so it dereferences the result unchecked. The kfAdd functions wrap this
 * for number lists, single numbers and word choices. kfExceptionName and kfOneLine shape failure
 * messages into one line.
 */
#include "tools/kcalib/cli.h"

#include <cxxabi.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <typeinfo>

#include "toolkit/std/exception.h"

namespace {

std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// "a number > 0", "2 numbers in [0, 255]", "a whole number >= 1".
std::string describe(const kc_Numbers& s) {
  // Uses the singular when one number is meant: count 2 with single gives "a number ... (one for
  // all, or 2 separated by commas)".
  std::string what = s.count == 1 || s.single ? "a" : std::to_string(s.count);
  what += s.integer ? " whole number" : " number";
  if (s.count > 1 && !s.single) what += "s";
  // Bounds still at the ±1e300 defaults count as absent, so a default shape mentions no range.
  const bool hasLo = s.lo > -1e300, hasHi = s.hi < 1e300;
  if (hasLo && hasHi)
    what += std::string(" in ") + (s.loOpen ? "(" : "[") + shortest(s.lo) + ", " + shortest(s.hi) +
            (s.hiOpen ? ")" : "]");
  else if (hasLo)
    what += (s.loOpen ? " > " : " >= ") + shortest(s.lo);
  else if (hasHi)
    what += (s.hiOpen ? " < " : " <= ") + shortest(s.hi);
  if (s.count > 1)
    what += s.single ? " (one for all, or " + std::to_string(s.count) + " separated by commas)"
                     : " separated by commas";
  return what;
}

}  // namespace

std::optional<std::vector<double>> kfParseNumbers(const std::string& text, const kc_Numbers& shape,
                                                  std::string* why) {
  // The message quotes the whole text, not the part that failed, so "1,x" is reported as "got
  // '1,x'".
  auto bad = [&]() -> std::optional<std::vector<double>> {
    if (why) *why = "needs " + describe(shape) + ", got '" + text + "'";
    return std::nullopt;
  };
  std::vector<double> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string part =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // strtod reads "nan", "inf" and hexadecimal too; what matters is that the whole part is
    // one finite number, checked below.
    char* end = nullptr;
    errno = 0;
    // An empty part (from "", "1,,2" or a trailing comma) is rejected without calling strtod. The
    // end pointer must reach the end of the part, so "3mm" fails.
    const double v = part.empty() ? 0.0 : std::strtod(part.c_str(), &end);
    if (part.empty() || end != part.c_str() + part.size() || errno == ERANGE || !std::isfinite(v))
      return bad();
    if (shape.integer && v != std::floor(v)) return bad();
    // An open end excludes the bound: with lo 0 open, "0" fails and "0.001" passes.
    if (shape.loOpen ? !(v > shape.lo) : !(v >= shape.lo)) return bad();
    if (shape.hiOpen ? !(v < shape.hi) : !(v <= shape.hi)) return bad();
    out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // With single, one value fills every slot: "2" with count 2 becomes {2, 2}. Any other length
  // must equal count exactly, so "1,2,3" fails for count 2.
  if (out.size() == 1 && shape.single) out.resize(shape.count, out[0]);
  if (out.size() != shape.count) return bad();
  return out;
}

namespace {

// An option taking numbers of that shape; sink receives them once parsed.
CLI::Option* addChecked(CLI::App& app, const std::string& name, const kc_Numbers& shape,
                        const std::string& help, std::function<void(const std::vector<double>&)> sink) {
  CLI::Validator check(
      [shape](std::string& value) {
        std::string why;
        // The validator only reports; an empty string tells CLI11 that the value is good.
        return kfParseNumbers(value, shape, &why) ? std::string() : why;
      },
      "");
  return app
      .add_option_function<std::string>(
          name, [shape, sink](const std::string& value) { sink(*kfParseNumbers(value, shape, nullptr)); },
          help)
      ->check(check)
      ->type_name(shape.form);
}

}  // namespace

CLI::Option* kfAddNumbers(CLI::App& app, const std::string& name, std::vector<double>& out,
                          const kc_Numbers& shape, const std::string& help) {
  return addChecked(app, name, shape, help, [&out](const std::vector<double>& v) { out = v; });
}

CLI::Option* kfAddNumber(CLI::App& app, const std::string& name, double& out, kc_Numbers shape,
                         const std::string& help) {
  // Forcing a single number lets the sink read v[0], and keeps the help text from mentioning
  // commas.
  shape.count = 1;
  shape.single = false;
  return addChecked(app, name, shape, help, [&out](const std::vector<double>& v) { out = v[0]; });
}

CLI::Option* kfAddNumber(CLI::App& app, const std::string& name, std::optional<double>& out, kc_Numbers shape,
                         const std::string& help) {
  shape.count = 1;
  shape.single = false;
  return addChecked(app, name, shape, help, [&out](const std::vector<double>& v) { out = v[0]; });
}

CLI::Option* kfAddChoice(CLI::App& app, const std::string& name, std::string& out,
                         std::initializer_list<const char*> words, const std::string& help) {
  std::vector<std::string> allowed(words.begin(), words.end());
  std::string form;
  // The words joined with "|", e.g. "linear|poly3|poly5", serve both as the help's value name and
  // in the error message.
  for (const std::string& w : allowed) form += (form.empty() ? "" : "|") + w;
  CLI::Validator check(
      [allowed, form](std::string& value) {
        for (const std::string& w : allowed)
          if (value == w) return std::string();
        return "needs one of " + form + ", got '" + value + "'";
      },
      "");
  return app.add_option(name, out, help)->check(check)->type_name(form);
}

std::string kfExceptionName(const std::exception& e) {
  // A kcException's persistentClassName wins when it is non-empty; otherwise the RTTI name is
  // demangled.
  if (const auto* k = dynamic_cast<const kcException*>(&e)) {
    std::string name = k->persistentClassName();
    if (!name.empty()) return name;
  }
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free as the deleter; when status is nonzero
  // the mangled name is returned as it stands.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(typeid(e).name());
}

std::string kfOneLine(std::string text) {
  // Carriage returns are replaced too, so CRLF becomes two spaces; trailing spaces left by a final
  // line break are then dropped.
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}
