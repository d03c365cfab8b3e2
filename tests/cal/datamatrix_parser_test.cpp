// The DataMatrix payload grammar: the accepted and rejected texts, what each one fills in
// the parse result, and which parse results serve each label mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "cal/calibftr/datamatrix.h"

using Defs = kcCalib2VertexFeatureDefs;

namespace {

// One row of the grammar table: the text, the value kf_ParseDataMatrixPayload must return, and for
// each of the three result fields the value it must hold. An empty optional means that field's
// has-flag must be clear. Rejected rows can still expect fields, because the result keeps what was
// read before the text stopped matching.
struct PayloadCase {
  const char* why;
  std::string text;
  bool accepted;
  std::optional<kcVector<2>> position;  // set: hasPositionGrid2D with this value
  // Set means hasGridPitch with this value, already given two components when the text names only
  // one pitch.
  std::optional<kcVector<2>> pitch;
  std::optional<std::string> unit;
};

// The position expected from every text that begins "12,7".
const kcVector<2> k127(12, 7);

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(DataMatrixPayload, AcceptsAndRejectsAsTheGrammarSays) {
  const std::string long20 = "12345678901234567890";  // 20 characters
  // The remainder after the position is scanned for at most 100 characters. "12,7", then 90
  // blanks, then "V1 P2.5 MM" fills exactly those 100, so " EXTRA" is never seen and the text is
  // accepted.
  const PayloadCase cases[] = {
      // Position only.
      {"position", "12,7", true, k127, {}, {}},
      {"signs", "-3,+4", true, kcVector<2>(-3, 4), {}, {}},
      {"blanks before each integer", "  12,\t 7", true, k127, {}, {}},
      {"a newline is white space before the second integer", "12,\n7", true, k127, {}, {}},
      {"a newline ends the payload", "12,7\n", true, k127, {}, {}},
      {"anything after the newline is not read", "12,7\nV1 junk", true, k127, {}, {}},
      {"text after a NUL byte is not read", std::string("12,7\0junk", 9), true, k127, {}, {}},
      {"int range edges", "2147483647,-2147483648", true, kcVector<2>(2147483647.0, -2147483648.0), {}, {}},
      // Position, pitch and unit.
      {"pitch and unit", "3,4 V1 P2.5 MM", true, kcVector<2>(3, 4), kcVector<2>(2.5, 2.5), "MM"},
      {"two pitches", "3,4 V1 P2.5,3 IN", true, kcVector<2>(3, 4), kcVector<2>(2.5, 3), "IN"},
      {"mil", "12,7 V1 P2.5,3 MIL", true, k127, kcVector<2>(2.5, 3), "MIL"},
      {"no blank before V1", "12,7V1 P2.5 MM", true, k127, kcVector<2>(2.5, 2.5), "MM"},
      {"many blanks before V1", "12,7 \t  V1 P2.5 MM", true, k127, kcVector<2>(2.5, 2.5), "MM"},
      {"the blank after V1 may be missing", "12,7 V1P2.5 MM", true, k127, kcVector<2>(2.5, 2.5), "MM"},
      {"blanks before the pitch are skipped", "12,7 V1 P 2.5 MM", true, k127, kcVector<2>(2.5, 2.5), "MM"},
      {"newline after the unit", "12,7 V1 P2.5 MM\nnext", true, k127, kcVector<2>(2.5, 2.5), "MM"},
      {"a trailing point", "12,7 V1 P5. MM", true, k127, kcVector<2>(5, 5), "MM"},
      {"a comma with nothing after it: y = x", "12,7 V1 P2.5, MM", true, k127, kcVector<2>(2.5, 2.5), "MM"},
      {"a pitch part over 20 characters is cut to 20 and stands for both", "12,7 V1 P" + long20 + "9,3 MM",
       true, k127, kcVector<2>(12345678901234567890.0, 12345678901234567890.0), "MM"},
      {"pitch 0 parses (the label mode judges it)", "12,7 V1 P0 MM", true, k127, kcVector<2>(0, 0), "MM"},
      {"only 100 characters after the position are read", "12,7" + repeat(' ', 90) + "V1 P2.5 MM EXTRA", true,
       k127, kcVector<2>(2.5, 2.5), "MM"},
      // Rejected.
      {"empty", "", false, {}, {}, {}},
      {"one integer", "12", false, {}, {}, {}},
      {"nothing after the comma", "12,", false, {}, {}, {}},
      {"blank before the comma", "12 ,7", false, {}, {}, {}},
      {"another separator", "12;7", false, {}, {}, {}},
      {"no digits", "a,b", false, {}, {}, {}},
      {"a sign without digits", "-,7", false, {}, {}, {}},
      {"a single trailing blank", "12,7 ", false, k127, {}, {}},
      {"text that is not the V1 part", "12,7 foo", false, k127, {}, {}},
      {"another marker", "12,7 V2 P2.5 MM", false, k127, {}, {}},
      {"a blank after the unit", "3,4 V1 P2.5 MM ", false, kcVector<2>(3, 4), kcVector<2>(2.5, 2.5), {}},
      {"text after the unit", "3,4 V1 P2.5 MM extra", false, kcVector<2>(3, 4), kcVector<2>(2.5, 2.5), {}},
      {"unit in lower case", "3,4 V1 P2.5 mm", false, kcVector<2>(3, 4), kcVector<2>(2.5, 2.5), {}},
      {"a longer unit", "3,4 V1 P2.5 MILS", false, kcVector<2>(3, 4), kcVector<2>(2.5, 2.5), {}},
      {"no unit", "3,4 V1 P2.5", false, kcVector<2>(3, 4), kcVector<2>(2.5, 2.5), {}},
      {"no pitch", "3,4 V1 P", false, kcVector<2>(3, 4), {}, {}},
      {"pitch with a sign", "3,4 V1 P+2.5 MM", false, kcVector<2>(3, 4), {}, "MM"},
      {"second pitch with a sign", "3,4 V1 P2.5,-3 MM", false, kcVector<2>(3, 4), {}, "MM"},
      {"pitch beginning with a point", "3,4 V1 P.5 MM", false, kcVector<2>(3, 4), {}, "MM"},
      {"pitch with two points", "3,4 V1 P2.5.1 MM", false, kcVector<2>(3, 4), {}, "MM"},
      {"pitch with an exponent", "3,4 V1 P2e1 MM", false, kcVector<2>(3, 4), {}, "MM"},
      {"pitch beginning with a comma", "3,4 V1 P,3 MM", false, kcVector<2>(3, 4), {}, "MM"},
      // Hostile.
      {"x beyond int", "2147483648,7", false, {}, {}, {}},
      {"y below int", "12,-2147483649", false, {}, {}, {}},
      {"a thousand digits", repeat('9', 1000) + ",1", false, {}, {}, {}},
      {"control character after the position", "12,7\x01", false, k127, {}, {}},
      {"a control character for the unit's blank", "12,7 V1 P2.5\x01MM", false, k127, {}, {}},
      {"bytes above 127", "12,7 V1 P2.5 \xC3\x9C", false, k127, kcVector<2>(2.5, 2.5), {}},
      {"ten thousand blanks after the position", "12,7" + repeat(' ', 10000), false, k127, {}, {}},
      {"a pitch token longer than the scan: no unit left",
       "12,7 V1 P" + repeat('1', 200) + " MM",
       false,
       k127,
       kcVector<2>(11111111111111111111.0, 11111111111111111111.0),
       {}},
  };
  for (const PayloadCase& c : cases) {
    SCOPED_TRACE(c.why);
    kcCalib2VertexFeatureParseResult r;
    // A stale record must not leak into the result.
    r.set(true, kcVector<2>(99, 99), true, kcVector<2>(9, 9), true, "IN");
    EXPECT_EQ(kf_ParseDataMatrixPayload(c.text, r), c.accepted);
    // The result is marked computed on rejection too, so its has-flags always describe this text
    // and not the stale record.
    ASSERT_TRUE(r.isComputed());
    // Each flag is checked even for rejected texts. A rejection must neither drop what was read
    // before the mismatch nor keep the 99,99 record set above.
    EXPECT_EQ(r.hasPositionGrid2D(), c.position.has_value());
    // Values are read only when both sides have them, so a flag mismatch fails once above instead
    // of a second time on an absent value.
    if (c.position && r.hasPositionGrid2D()) {
      EXPECT_EQ(r.positionGrid2D(), *c.position);
    }
    EXPECT_EQ(r.hasGridPitch(), c.pitch.has_value());
    if (c.pitch && r.hasGridPitch()) {
      EXPECT_EQ(r.gridPitch(), *c.pitch);
    }
    EXPECT_EQ(r.hasUnitString(), c.unit.has_value());
    if (c.unit && r.hasUnitString()) {
      EXPECT_EQ(r.unitString(), *c.unit);
    }
  }
}

TEST(DataMatrixPayload, ServesTheLabelModeOnlyWithWhatItNeeds) {
  struct Case {
    const char* text;
    bool position, pitch;  // serves eUseDataMatrix, eUseDataMatrixWithGridPitch
  };
  // eUseDataMatrix needs only the position. eUseDataMatrixWithGridPitch also needs both pitch
  // components above zero, so "P2.5,0" fails it although 2.5 alone would do, while 0.001 and 7
  // serve it.
  const Case cases[] = {
      {"3,4", true, false},            // parses, but mode 4 needs the pitch
      {"3,4 V1 P2.5 MM", true, true},  // mode 3 ignores the pitch
      {"3,4 V1 P0 MM", true, false},   // a pitch must be > 0
      {"3,4 V1 P2.5,0 MM", true, false},
      {"3,4 V1 P0.001,7 MIL", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kcCalib2VertexFeatureParseResult r;
    // Every text here parses, so only the mode check decides each expectation.
    ASSERT_TRUE(kf_ParseDataMatrixPayload(c.text, r));
    EXPECT_EQ(kf_PayloadServesLabelMode(r, Defs::eUseDataMatrix), c.position);
    EXPECT_EQ(kf_PayloadServesLabelMode(r, Defs::eUseDataMatrixWithGridPitch), c.pitch);
  }
  // A default-constructed result, never filled by a parse, serves no mode.
  EXPECT_FALSE(kf_PayloadServesLabelMode(kcCalib2VertexFeatureParseResult(), Defs::eUseDataMatrix));
}

namespace {

// The grammar as the C library scans it, for payloads whose integers fit an int (where the
// scan is defined): the reference the parser must agree with.
bool referenceParse(const std::string& text, kcCalib2VertexFeatureParseResult& r) {
  int x = 0, y = 0;
  // 100 characters plus the terminator the bracket conversion writes.
  char rem[101] = {0};
  // %d skips leading white space, newline included, which is why "12,\n7" passes. The comma must
  // follow x at once, so "12 ,7" fails. The bracket conversion needs at least one non-newline
  // character, so n is 2 when the text ends or a newline follows y. Scanning also stops at a NUL,
  // because c_str ends there.
  const int n = std::sscanf(text.c_str(), "%d,%d%100[^\n]", &x, &y, rem);
  bool pitchOk = false, unitOk = false;
  kcVector<2> pitch;
  std::string unit;
  if (n == 3) {
    char token[101] = {0}, u[4] = {0}, c = 0;
    // The leading blank skips any white space, including none, so "12,7V1" passes. %100s takes the
    // pitch token up to the next blank, %3s at most three unit characters, and %c any one
    // character after the unit, so m is 2 only when nothing follows the unit. With 200 ones, " V1
    // P" plus 95 ones fills the 100-character remainder and leaves no unit, so m is 1: the pitch
    // is kept but the text is rejected.
    const int m = std::sscanf(rem, " V1 P%100s %3s%c%*s", token, u, &c);
    // A remainder of blanks only, as in "12,7 ", makes m EOF rather than 0, so no pitch is
    // recorded.
    if (m >= 1) {
      char a[21] = {0}, b[21] = {0};
      // k is 1 when the token has no comma within its first 20 characters, or nothing after the
      // comma, so "2.5," gives y = x. Twenty digits followed by "9" also give k = 1, so the first
      // 20 digits stand for both pitches. A leading comma leaves the first conversion empty, so k
      // is 0 and the pitch is refused.
      const int k = std::sscanf(token, "%20[^,],%20s", a, b);
      // Accepts digits with at most one point, and not a point first. So "5." gives 5, while ".5",
      // "+2.5", "2.5.1" and "2e1" fail. atof then supplies the value.
      auto number = [](const char* t, double& v) {
        if (t[0] == '.') return false;
        int points = 0;
        for (const char* p = t; *p; ++p)
          if (*p == '.' ? ++points > 1 : (*p < '0' || *p > '9')) return false;
        v = std::atof(t);
        return true;
      };
      double px = 0, py = 0;
      if ((k == 1 || k == 2) && number(a, px) && (k == 1 || number(b, py))) {
        pitchOk = true;
        // A single part stands for both pitch components.
        pitch = kcVector<2>(px, k == 2 ? py : px);
      }
    }
    // m must be exactly 2, so a fourth letter ("MILS") or a trailing blank counts as text after
    // the unit. Only these three upper-case spellings pass.
    if (m == 2 && (std::string(u) == "MM" || std::string(u) == "IN" || std::string(u) == "MIL")) {
      unitOk = true;
      unit = u;
    }
  }
  // Every field is written even on rejection, and the position is set whenever both integers were
  // scanned; the parser's result must equal this.
  r.set(n >= 2, n >= 2 ? kcVector<2>(x, y) : kcVector<2>(), pitchOk, pitch, unitOk, unit);
  // Accepted: a bare position, or a remainder whose pitch and unit both parsed.
  return n == 2 || (n == 3 && pitchOk && unitOk);
}

}  // namespace

TEST(DataMatrixPayload, AgreesWithTheLibraryScanOnRandomTexts) {
  // Commas and blanks are listed twice, so they are drawn twice as often. "\x01", "mm" and the
  // lone letters supply texts that must be rejected.
  const char* pieces[] = {"12", "-3", "+4", "0",   "7", ",",  ",",  " ",   " ",  "\n", "\t", "V1",
                          "V",  "1",  "P",  "2.5", ".", "MM", "IN", "MIL", "mm", "S",  "x",  "\x01"};
  // A fixed seed makes the trial number in any failure message enough to replay it.
  const unsigned seed = 20261213;
  std::mt19937 rng(seed);
  int compared = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    std::string text;
    // A position first most of the time, so that the remainder's grammar gets exercised.
    if (rng() % 4 != 0)
      text = std::to_string(int(rng() % 200) - 100) + "," + std::to_string(int(rng() % 200) - 100);
    const int count = int(rng() % 9);
    for (int k = 0; k < count; ++k) text += pieces[rng() % std::size(pieces)];
    // Integers beyond int have no defined scan: the reference cannot speak for them.
    int run = 0, longest = 0;
    // run falls back to 0 on every non-digit, so longest is the longest digit run anywhere in the
    // text, pitch digits included.
    for (char c : text) longest = std::max(longest, run = (c >= '0' && c <= '9') ? run + 1 : 0);
    // Nine digits always fit an int, but ten can exceed it, as 2147483648 does, so those texts are
    // skipped.
    if (longest > 9) continue;
    kcCalib2VertexFeatureParseResult ours, ref;
    const bool a = kf_ParseDataMatrixPayload(text, ours), b = referenceParse(text, ref);
    ++compared;
    ASSERT_EQ(a, b) << "seed " << seed << " trial " << trial << " text '" << text << "'";
    // The whole result is compared, so the fields a rejected text leaves behind must agree too.
    ASSERT_EQ(ours, ref) << "seed " << seed << " trial " << trial << " text '" << text << "'";
  }
  // Guards against the digit filter skipping so many texts that little is compared: at most a
  // quarter may be skipped.
  EXPECT_GT(compared, 150000);
}
