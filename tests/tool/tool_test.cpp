// The command-line tool: number and failure handling in process, then the built binary run
// as a user would, on plates it renders itself with exact truth.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kcalib/calib.h"
#include "tests/tool/tool_helpers.h"
#include "tools/kcalib/cli.h"
#include "tools/kcalib/run.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tooltest;

namespace {

// Parses the tool's stdout as JSON; on a parse error it records a non-fatal failure showing the
// output and returns an empty object, so the test goes on to its later expectations instead of
// ending on the exception.
json parseOut(const ToolRun& r) {
  try {
    return json::parse(r.out);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out;
    return json::object();
  }
}

// The truth point (dot or vertex) nearest to image point p, and its distance.
const json* nearest(const json& points, const json& p, double& dist) {
  // Starting at HUGE_VAL makes the first point the best so far; on an empty list the result is
  // null with dist left at HUGE_VAL, and on a tie the earlier point is kept because the test is
  // strict.
  const json* best = nullptr;
  dist = HUGE_VAL;
  for (const json& t : points) {
    const double d = std::hypot(t["image"][0].get<double>() - p[0].get<double>(),
                                t["image"][1].get<double>() - p[1].get<double>());
    if (d < dist) {
      dist = d;
      best = &t;
    }
  }
  return best;
}

// Affine map as the tool writes it: matrix times (px, py) plus translation; with matrix [[2, 0],
// [0, 2]] and translation [1, 1], the point (3, 4) goes to (7, 9).
std::array<double, 2> applyXform(const json& x, double px, double py) {
  const json& m = x["matrix"];
  return {m[0][0].get<double>() * px + m[0][1].get<double>() * py + x["translation"][0].get<double>(),
          m[1][0].get<double>() * px + m[1][1].get<double>() * py + x["translation"][1].get<double>()};
}

// The fitted transform evaluated from its JSON alone.
std::array<double, 2> evaluate(const json& t, double x, double y) {
  // A null polynomial means the transform is the linear part alone.
  const json& poly = t["polynomial"];
  if (poly.is_null()) return applyXform(t["linear"], x, y);
  // The input affine first carries the image point into (u, v), where the terms are evaluated.
  const auto [u, v] = applyXform(poly["input"], x, y);
  double px = 0, py = 0;
  // Each term k is u to its first power times v to its second, weighted by x[k] and y[k]; with
  // terms [[1, 0], [0, 1]], x = [1, 0] and y = [0, 1] the sum is (u, v) itself, which the output
  // affine then maps.
  for (std::size_t k = 0; k < poly["terms"].size(); ++k) {
    const double m =
        std::pow(u, poly["terms"][k][0].get<int>()) * std::pow(v, poly["terms"][k][1].get<int>());
    px += poly["x"][k].get<double>() * m;
    py += poly["y"][k].get<double>() * m;
  }
  return applyXform(poly["output"], px, py);
}

// Checks a grid run's pairs against the truth: every found dot sits on a truth dot, its grid
// position differs from the truth's index by one offset for all dots (j mirrored when the
// client frame is right-handed), and the transform from the JSON maps it onto plate - residual.
void expectGridPairsMatchTruth(const json& result, const json& truth, bool rightHanded, double pitch) {
  const json& pairs = result["pairs"];
  std::size_t inside = 0;
  for (const json& d : truth["dots"]) inside += d["inside"].get<bool>();
  // At least nine tenths of the truth dots marked inside must be found, in integer division: 25
  // inside dots need 225 / 10 = 22 pairs.
  EXPECT_GE(pairs.size(), inside * 9 / 10);
  std::optional<std::array<long long, 2>> offset;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const json& p = pairs[k];
    double dist = 0;
    const json* t = nearest(truth["dots"], p["image"], dist);
    // Truth dots are fixed to 0.1 px here, tighter than the tolerance used for printed targets.
    ASSERT_TRUE(t && dist < 0.1) << "pair " << k << " is " << dist << " px from the nearest dot";
    ASSERT_TRUE(p["grid"].is_array()) << "pair " << k;
    const long long i = p["grid"][0], j = p["grid"][1];
    const long long ti = (*t)["index"][0], tj = (*t)["index"][1];
    // In a right-handed frame j runs against the truth's index, so j + tj stays constant instead
    // of j - tj: truth 3 with grid -5 and truth 4 with grid -6 both give -2.
    const std::array<long long, 2> o{i - ti, rightHanded ? j + tj : j - tj};
    if (!offset) offset = o;
    ASSERT_EQ(o, *offset) << "pair " << k << ": grid [" << i << ", " << j << "], truth [" << ti << ", " << tj
                          << "]";
    // The plate point is the grid node (turned as a whole when the grid angle was removed).
    const double X = p["plate"][0], Y = p["plate"][1];
    // Only the radius is compared, since removing the grid angle turns the plate points as a whole
    // and a turn keeps lengths: pitch 10 at node (3, 4) needs X² + Y² = 2500, with a tolerance
    // that grows with the radius.
    EXPECT_NEAR(X * X + Y * Y, pitch * pitch * double(i * i + j * j), 1e-9 * (1 + X * X + Y * Y)) << k;
    // The transform rebuilt from the JSON alone must land on plate minus residual, which checks
    // that the written coefficients are complete.
    const auto c = evaluate(result["clientFromImage"], p["image"][0], p["image"][1]);
    EXPECT_NEAR(c[0], X - p["residual"][0].get<double>(), 1e-8) << k;
    EXPECT_NEAR(c[1], Y - p["residual"][1].get<double>(), 1e-8) << k;
  }
}

}  // namespace

TEST(ToolNumbers, ListsParseAndAnythingButFiniteNumbersInRangeIsRefused) {
  // From the cases below, pitch takes one or two positive finite values and repeats a single one,
  // while size needs exactly two whole numbers from 1 to 65536.
  const kc_Numbers pitch{"X[,Y]", 2, true, 0, 1e300, true};
  const kc_Numbers size{"W,H", 2, false, 1, 65536, false, false, true};
  struct Case {
    const char* text;
    const kc_Numbers* shape;
    std::vector<double> want;  // empty: refused
  };
  const Case cases[] = {
      {"3", &pitch, {3, 3}},
      {"3,4.5", &pitch, {3, 4.5}},
      {"1e-3", &pitch, {1e-3, 1e-3}},
      {"nan", &pitch, {}},
      {"inf", &pitch, {}},
      {"-5", &pitch, {}},
      {"0", &pitch, {}},
      {"1e400", &pitch, {}},
      {"", &pitch, {}},
      {"3,", &pitch, {}},
      {",3", &pitch, {}},
      {"1,2,3", &pitch, {}},
      {"3 mm", &pitch, {}},
      {"640,480", &size, {640, 480}},
      {"640", &size, {}},
      {"640.5,480", &size, {}},
      {"0,480", &size, {}},
      {"65537,1", &size, {}},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto got = kfParseNumbers(c.text, *c.shape, &why);
    // A refused text must be quoted in the reason between single quotes, so the empty text must
    // show up as ''.
    if (c.want.empty()) {
      EXPECT_FALSE(got) << "'" << c.text << "' was accepted";
      EXPECT_NE(why.find(std::string("'") + c.text + "'"), std::string::npos) << why;
    } else {
      ASSERT_TRUE(got) << "'" << c.text << "': " << why;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(ToolLibraryCall, EveryExceptionBecomesATypedFailure) {
  double ms = -1;
  // A call that throws nothing gives no failure but still reports its time, which starts at -1 to
  // prove it was written.
  EXPECT_FALSE(kfCallLibrary([] {}, ms));
  EXPECT_GE(ms, 0.0);
  struct Case {
    std::function<void()> call;
    const char* type;
    std::optional<std::uint32_t> number;
    const char* message;
  };
  // Only the library's own exception carries a number; standard ones and a thrown int give none,
  // and an int has the type "unknown".
  const Case cases[] = {
      {[] { throw kcCalibDefs::TooFewDotsFound(); }, "kcCalibDefs::TooFewDotsFound", 0x10003903,
       "An insufficient number of Dots were found to perform the calibration"},
      {[] { throw std::bad_alloc(); }, "std::bad_alloc", std::nullopt, "out of memory"},
      {[] { throw std::runtime_error("boom"); }, "std::runtime_error", std::nullopt, "boom"},
      {[] { throw 3; }, "unknown", std::nullopt, "an exception of unknown type"},
  };
  for (const Case& c : cases) {
    const auto f = kfCallLibrary(c.call, ms);
    ASSERT_TRUE(f) << c.type;
    EXPECT_EQ(f->type, c.type);
    EXPECT_EQ(f->number, c.number) << c.type;
    EXPECT_EQ(f->message, c.message);
    // The report is written as text and parsed back, so the checks cover the serialised form: an
    // absent number becomes null and the given 2.5 ms passes through as timeMs.
    const json j = json::parse(kfJsonText(kfFailureReport(*f, 2.5, "calibration").json));
    EXPECT_EQ(j["version"], kcJsonFormatVersion);
    EXPECT_EQ(j["error"]["type"], c.type);
    EXPECT_EQ(j["error"]["number"], c.number ? json(*c.number) : json(nullptr));
    EXPECT_EQ(j["error"]["message"], c.message);
    EXPECT_EQ(j["timeMs"], 2.5);
  }
}

TEST(ToolCli, BadUsageEndsWithStatus2AndOneLineNamingTheProblem) {
  TempDir dir;
  const std::string img = dir.file("plate.pgm");
  // A small valid plate, so that every refusal below comes from the arguments rather than from
  // reading the image.
  render(dir, {"render", "grid", "--size", "64,48"}, img);
  struct Case {
    std::vector<std::string> args;
    const char* named;  // what the message must name
  };
  const Case cases[] = {
      {{"grid", img, "--pitch", "nan"}, "--pitch"},
      {{"grid", img, "--pitch", "-5"}, "--pitch"},
      {{"grid", img, "--pitch", "1,2,3"}, "--pitch"},
      {{"grid", img, "--pitch", "1,x"}, "--pitch"},
      {{"grid", img}, "--pitch"},
      {{"grid", img, "--pitch", "10", "--type", "cubic"}, "--type"},
      {{"grid", img, "--pitch", "10", "--ratios", "0.9,0.5"}, "--ratios"},
      {{"grid", img, "--pitch", "10", "--ratios", "0,0.5"}, "--ratios"},
      {{"grid", "--pitch", "10"}, "FILE"},
      {{"grid", img, img, "--pitch", "10", "-j", "0"}, "-j"},
      {{"checker", img, img, "-j", "1.5"}, "-j"},
      {{"grid", img, "--pitch", "10", "--bogus"}, "--bogus"},
      {{"checker", img, "--precision", "nan"}, "--precision"},
      {{"checker", img, "--precision", "-5"}, "--precision"},
      {{"checker", img, "--timeout", "nan"}, "--timeout"},
      {{"checker", img, "--timeout", "0"}, "--timeout"},
      {{"checker", img, "--tile", "5"}, "--tile"},
      {{"checker", img, "--origin", "1"}, "--origin"},
      {{"checker", img, "--label", "qr"}, "--label"},
      {{"checker", img, "--need-both-checkers", "maybe"}, "--need-both-checkers"},
      {{"checker", img, "--algorithm", "multi-region"}, "--algorithm"},
      {{"render", "grid", "-o", dir.file("x.png"), "--pitch-px", "nan"}, "--pitch-px"},
      {{"render", "grid", "-o", dir.file("x.png"), "--size", "0,10"}, "--size"},
      {{"render", "grid", "-o", dir.file("x.png"), "--seed", "1.5"}, "--seed"},
      {{"render", "grid", "-o", dir.file("x.png"), "--levels", "200,100"}, "--levels"},
      {{"render", "checker", "-o", dir.file("x.png"), "--tilt", "inf"}, "--tilt"},
      {{"render", "checker", "-o", dir.file("x.png"), "--k1", "-0.9"}, "folds over"},  // the renderer's check
      {{"render", "checker"}, "-o"},
      {{"render"}, "subcommand"},
      {{"target", "checker", "-o", dir.file("t.pdf"), "--rows", "8", "--cols", "11", "--tile", "20furlong"},
       "--tile"},
      {{"target", "checker", "-o", dir.file("t.pdf"), "--rows", "40", "--cols", "40", "--tile", "20mm"},
       "inside its margins"},
      {{"target", "checker", "-o", dir.file("t.pdf"), "--rows", "8", "--cols", "8", "--tile", "5mm",
        "--fiducial"},
       "fiducial"},
      {{"target", "grid", "-o", dir.file("t.png"), "--rows", "3", "--cols", "3", "--pitch", "5mm"},
       ".pdf or .svg"},
      {{"target", "grid", "-o", dir.file("t.pdf"), "--rows", "3", "--cols", "3", "--pitch", "5mm", "--page",
        "A9"},
       "--page"},
      {{"target"}, "subcommand"},
      {{"calibrate"}, "calibrate"},
      {{}, "subcommand"},
  };
  // Usage errors must end with status 2, nothing on stdout and exactly one line on stderr that
  // names the offending option or argument.
  for (const Case& c : cases) {
    const ToolRun r = runTool(dir, c.args);
    EXPECT_EQ(r.status, 2) << describe(c.args) << "\n" << r.err;
    EXPECT_EQ(r.out, "") << describe(c.args);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << describe(c.args) << "\n" << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << describe(c.args) << "\n" << r.err;
  }
  // None of the refused render or target runs may leave its output file behind.
  EXPECT_FALSE(fs::exists(dir.file("x.png")));
  EXPECT_FALSE(fs::exists(dir.file("t.pdf")));
  EXPECT_FALSE(fs::exists(dir.file("t.png")));
}

TEST(ToolCli, EveryCommandHasHelpWithDefaultsAndUnitsAndTheToolHasAVersion) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<const char*> mentions;
  };
  const Case cases[] = {
      {{"--help"}, {"grid", "checker", "render", "target", "Exit status"}},
      {{"target", "checker", "--help"},
       {"--tile", "--fiducial", "--datamatrix", "--symbol-pitch", "--page", "A4"}},
      {{"grid", "--help"},
       {"--pitch", "plate units", "--type", "default linear", "--ratios", "default 0.5,0.86"}},
      {{"checker", "--help"}, {"--tile", "pixels", "default 20,20", "--precision", "--timeout", "seconds"}},
      {{"render", "--help"}, {"grid", "checker"}},
      {{"render", "grid", "--help"}, {"--pitch-px", "default 40", "--k1", "--noise", "grey levels"}},
      {{"render", "checker", "--help"}, {"--tile-px", "--margin", "default 10"}},
  };
  for (const Case& c : cases) {
    const ToolRun r = runTool(dir, c.args);
    EXPECT_EQ(r.status, 0) << describe(c.args) << "\n" << r.err;
    for (const char* m : c.mentions)
      EXPECT_NE(r.out.find(m), std::string::npos) << describe(c.args) << ": " << m;
  }
  const ToolRun v = runTool(dir, {"--version"});
  EXPECT_EQ(v.status, 0);
  // The version line is the whole of stdout, with one newline.
  EXPECT_EQ(v.out, "kcalib " KCALIB_VERSION "\n");
}

TEST(ToolGrid, JsonHasEveryDotWithItsGridPositionAndTheFullPolynomial) {
  TempDir dir;
  const std::string img = dir.file("grid.png");
  // Rotation, tilt and radial distortion together give the fifth-order fit something to model.
  const json truth = render(dir,
                            {"render", "grid", "--size", "480,400", "--pitch-px", "30", "--rotation", "8",
                             "--tilt", "12", "--k1", "0.02"},
                            img);
  const ToolRun r = runTool(dir, {"grid", img, "--pitch", "10", "--type", "poly5", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = parseOut(r);
  EXPECT_EQ(j["version"], kcJsonFormatVersion);
  EXPECT_EQ(j["clientFromImage"]["type"], "poly5");
  EXPECT_EQ(j["clientFromImage"]["polynomial"]["order"], 5);
  // A fifth-order polynomial in two variables has (5 + 1)(5 + 2) / 2 = 21 terms u^a v^b with a + b
  // ≤ 5.
  EXPECT_EQ(j["clientFromImage"]["polynomial"]["x"].size(), 21u);
  expectGridPairsMatchTruth(j, truth, false, 10.0);
  EXPECT_LT(j["residuals"]["max"].get<double>(), 0.05);
  EXPECT_LE(j["residuals"]["mean"].get<double>(), j["residuals"]["max"].get<double>());
  // The renderer's default dots are dark, which the tool reports as inverted polarity.
  EXPECT_EQ(j["polarity"], "inverted");  // dark dots
  EXPECT_TRUE(j["threshold"].is_number_integer());
  ASSERT_TRUE(j["marker"]["found"].get<bool>());
  EXPECT_NEAR(j["marker"]["point"][0].get<double>(), truth["marker"]["image"][0].get<double>(), 0.5);
  EXPECT_NEAR(j["marker"]["point"][1].get<double>(), truth["marker"]["image"][1].get<double>(), 0.5);
  EXPECT_GE(j["timeMs"].get<double>(), 0.0);
}

TEST(ToolGrid, GridPositionsHoldAfterGridAngleRemovalInARightHandedFrame) {
  TempDir dir;
  const std::string img = dir.file("grid.png");
  const json truth = render(dir,
                            {"render", "grid", "--size", "400,360", "--pitch-px", "32", "--rotation", "-13",
                             "--light-dots", "--no-marker"},
                            img);
  // The angle removal and the right-handed frame together exercise both the norm check and the
  // mirrored j in expectGridPairsMatchTruth.
  const ToolRun r =
      runTool(dir, {"grid", img, "--pitch", "10", "--json", "--ignore-grid-angle", "--right-handed"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = parseOut(r);
  // With the default fit type the polynomial is null and only the linear part is written.
  EXPECT_TRUE(j["clientFromImage"]["polynomial"].is_null());
  expectGridPairsMatchTruth(j, truth, true, 10.0);
  // The client x axis runs along the grid: the image's x direction maps without turn.
  const json& m = j["clientFromImage"]["linear"]["matrix"];
  // The matrix's first column is where the image's x direction goes; its angle being zero means no
  // turn along x.
  EXPECT_NEAR(std::atan2(m[1][0].get<double>(), m[0][0].get<double>()), 0.0, 1e-9);
  EXPECT_EQ(j["polarity"], "normal");
  EXPECT_FALSE(j["marker"]["found"].get<bool>());
  EXPECT_TRUE(j["marker"]["point"].is_null());
}

TEST(ToolGrid, LibraryFailureIsStatus1WithTheErrorAsJsonOrText) {
  TempDir dir;
  const std::string img = dir.file("flat.png");
  // A single 200 px cell on a 64 x 48 image gives the calibration too few dots, so the library
  // itself fails.
  render(
      dir,
      {"render", "grid", "--size", "64,48", "--pitch-px", "200", "--rows", "1", "--cols", "1", "--no-marker"},
      img);
  const ToolRun j = runTool(dir, {"grid", img, "--pitch", "10", "--json"});
  EXPECT_EQ(j.status, 1) << j.err;
  const json e = parseOut(j);
  EXPECT_EQ(e["error"]["type"], "kcCalibDefs::TooFewDotsFound");
  EXPECT_EQ(e["error"]["number"], 0x10003903);
  EXPECT_EQ(e["error"]["message"], "An insufficient number of Dots were found to perform the calibration");
  EXPECT_TRUE(e["timeMs"].is_number());
  // Without --json the same failure is a text line, still on stdout, with the same status 1.
  const ToolRun t = runTool(dir, {"grid", img, "--pitch", "10"});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out.rfind("calibration failed: kcCalibDefs::TooFewDotsFound: ", 0), 0u) << t.out;
}

TEST(ToolChecker, JsonPairsAreTheTruthVerticesWithConsistentLabels) {
  TempDir dir;
  // The board runs past the image on every side, so that every vertex in view lies between
  // four tiles.
  const std::string img = dir.file("checker.png");
  // 14 x 16 tiles of 40 px cover 640 x 560 px, more than the 480 x 400 image.
  const json truth = render(dir,
                            {"render", "checker", "--size", "480,400", "--tile-px", "40", "--rows", "14",
                             "--cols", "16", "--rotation", "5"},
                            img);
  const ToolRun r = runTool(dir, {"checker", img, "--pitch", "10", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = parseOut(r);
  EXPECT_EQ(j["version"], kcJsonFormatVersion);
  // With the default finder there is a single region, and its pairs are the top-level pairs.
  ASSERT_EQ(j["regions"].size(), 1u);
  EXPECT_EQ(j["regions"][0], j["pairs"]);
  EXPECT_EQ(j["symbols"], json::array());
  // The default (exhaustive) finder reports every vertex in view: those whose four tiles lie
  // wholly in the image and those nearer the border whose rings still fit.
  std::size_t inside = 0, insideFound = 0;
  for (const json& v : truth["vertices"]) inside += v["inside"].get<bool>();
  // Vertices near the border whose rings still fit can add to those inside, so inside is a lower
  // bound.
  EXPECT_GE(j["pairs"].size(), inside);
  std::optional<std::array<double, 2>> offset;
  for (const json& p : j["pairs"]) {
    double dist = 0;
    const json* t = nearest(truth["vertices"], p["image"], dist);
    ASSERT_TRUE(t && dist < 0.05) << p.dump() << " is " << dist << " px from the nearest vertex";
    insideFound += (*t)["inside"].get<bool>();
    // Plate labels may be shifted from the truth's, but by the same amount for every vertex.
    const std::array<double, 2> o{p["plate"][0].get<double>() - (*t)["plate"][0].get<double>(),
                                  p["plate"][1].get<double>() - (*t)["plate"][1].get<double>()};
    if (!offset) offset = o;
    EXPECT_NEAR(o[0], (*offset)[0], 1e-9) << p.dump();
    EXPECT_NEAR(o[1], (*offset)[1], 1e-9) << p.dump();
    EXPECT_TRUE(p["weight"].is_number());
  }
  // Every vertex marked inside must be among those found.
  EXPECT_EQ(insideFound, inside);
  // The standard finder, asked for, reports the vertices whose tiles it segments whole.
  const ToolRun s = runTool(dir, {"checker", img, "--pitch", "10", "--json", "--algorithm", "standard"});
  ASSERT_EQ(s.status, 0) << s.err;
  // The standard finder must give exactly the inside vertices, no more.
  EXPECT_EQ(parseOut(s)["pairs"].size(), inside);
}

TEST(ToolFiles, ImagesThatCannotBeReadEndWithStatus2AndOneLineNamingTheFile) {
  TempDir dir;
  const std::string fifo = dir.file("pipe.png");
  // A FIFO, whose opening would wait for a writer; the tool must refuse it as not a regular file,
  // and runProgram's time limit keeps a hang from stalling the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A PNG header declaring 40000 x 26000 pels and no data after it.
  const std::string huge = dir.file("huge.png");
  {
    // PNG stores its chunk lengths and sizes as big-endian 32-bit integers.
    auto be32 = [](std::uint32_t v) {
      return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
    };
    // Signature, IHDR chunk of length 13 with width and height, five one-byte fields, and four
    // zero bytes where the CRC goes; 40000 x 26000 is 1.04e9 pels with no data behind them.
    std::ofstream(huge, std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n", 8) << be32(13) << "IHDR" << be32(40000) << be32(26000)
        << std::string("\x08\x00\x00\x00\x00", 5) << be32(0);
  }
  const std::string text = dir.file("notes.png");
  std::ofstream(text) << "not an image\n";
  const std::pair<std::string, const char*> cases[] = {
      {fifo, "not a regular file"},
      {dir.file(""), "not a regular file"},
      {dir.file("missing.png"), "cannot open"},
      {huge, "too large"},
      {text, "not a PNG"},
  };
  // Each unreadable file goes through both commands, which must name the path and the reason on
  // one stderr line with status 2.
  for (const auto& [path, why] : cases)
    for (const char* command : {"grid", "checker"}) {
      const ToolRun r = runTool(dir, {command, path, "--pitch", "10", "--json"});
      EXPECT_EQ(r.status, 2) << command << " " << path << "\n" << r.err;
      EXPECT_EQ(r.out, "") << path;
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}
