// Batches of images, overlay pictures and the diagnostics report: the built tool run on plates
// it renders itself with exact truth, and the overlay painter in process.
#include <gtest/gtest.h>
#include <pty.h>
#include <stb_image.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tool/tool_helpers.h"
#include "tools/kcalib/overlay.h"
#include "tools/kcalib/run.h"

using namespace tooltest;
using nlohmann::json;

namespace {

// An RGB PNG as read back.
struct Picture {
  // Filled by readPicture; rgb holds width * height * 3 bytes, row by row, red then green then
  // blue.
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // Pel (x, y) starts at byte (y * width + x) * 3, so the caller must keep 0 <= x < width and 0 <=
  // y < height.
  const unsigned char* at(int x, int y) const { return &rgb[(std::size_t(y) * width + x) * 3]; }
};

Picture readPicture(const std::string& path) {
  Picture p;
  int channels = 0;
  // Asking stb_image for 3 channels gives RGB whatever the file stores; `channels` only receives
  // the file's own count.
  unsigned char* data = stbi_load(path.c_str(), &p.width, &p.height, &channels, 3);
  // A picture that cannot be read marks the test failed but lets it go on, with a Picture that has
  // no pels.
  if (!data) {
    ADD_FAILURE() << path << ": cannot read the picture";
    return p;
  }
  // The pels are copied out before the stb_image buffer is freed, so the Picture owns its own
  // bytes.
  p.rgb.assign(data, data + std::size_t(p.width) * p.height * 3);
  stbi_image_free(data);
  return p;
}

// A pel that is clearly coloured (not grey), within `reach` pels of (x, y).
bool colouredNear(const Picture& p, double x, double y, int reach) {
  // Scans a square of side 2 * reach + 1 around the truncated point, skipping pels that fall off
  // the picture.
  for (int j = int(y) - reach; j <= int(y) + reach; ++j)
    for (int i = int(x) - reach; i <= int(x) + reach; ++i) {
      if (i < 0 || j < 0 || i >= p.width || j >= p.height) continue;
      const unsigned char* c = p.at(i, j);
      // Sums the three pairwise channel differences: pure red (255, 0, 0) scores 510 and any grey
      // scores 0, so above 120 means a drawn mark rather than the dimmed image.
      if (std::abs(c[0] - c[1]) + std::abs(c[1] - c[2]) + std::abs(c[0] - c[2]) > 120) return true;
    }
  return false;
}

// Parses each line of the tool's stdout on its own; an empty or unparsable line is reported and
// dropped, so a count check afterwards also catches it.
std::vector<json> jsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    try {
      lines.push_back(json::parse(line));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a JSON line: " << e.what() << "\n" << line;
    }
  }
  return lines;
}

// The result without its timings, which differ from run to run.
json withoutTime(json j) {
  // Erasing a key that is absent leaves the object unchanged.
  j.erase("timeMs");
  return j;
}

// How far image point p lies from the nearest truth vertex.
double distanceToTruth(const json& truth, const json& p) {
  // With no vertices the distance stays HUGE_VAL, so any closeness check on it fails.
  double best = HUGE_VAL;
  for (const json& v : truth["vertices"])
    best = std::min(best, std::hypot(v["image"][0].get<double>() - p[0].get<double>(),
                                     v["image"][1].get<double>() - p[1].get<double>()));
  return best;
}

std::size_t insideCount(const json& truth) {
  std::size_t n = 0;
  // Each inside flag adds 1 when true and 0 when false.
  for (const json& v : truth["vertices"]) n += v["inside"].get<bool>();
  return n;
}

// Checkerboards turned by different angles, each with its truth, and a blank plate on which
// the finder finds nothing.
struct Plates {
  std::vector<std::string> boards;
  std::vector<json> truths;
  std::string blank;
};

// Renders n boards of 360 by 300 pels with 36-pel tiles, turned by 4 + 9k degrees (4, 13 and 22
// for k = 0, 1, 2); render returns each board's truth.
Plates checkerPlates(const TempDir& dir, int n) {
  Plates p;
  for (int k = 0; k < n; ++k) {
    p.boards.push_back(dir.file("board" + std::to_string(k) + ".png"));
    p.truths.push_back(render(dir,
                              {"render", "checker", "--size", "360,300", "--tile-px", "36", "--rows", "14",
                               "--cols", "16", "--rotation", std::to_string(4 + 9 * k), "--blur", "0.6"},
                              p.boards.back()));
  }
  p.blank = dir.file("blank.png");
  // A tile of 400 pels is larger than the whole 120 by 100 plate.
  render(dir, {"render", "checker", "--size", "120,100", "--tile-px", "400", "--rows", "2", "--cols", "2"},
         p.blank);
  return p;
}

}  // namespace

TEST(ToolBatch, AFailingImageInTheMiddleStopsNothingAndEveryLineIsJson) {
  TempDir dir;
  const Plates p = checkerPlates(dir, 3);
  const std::string broken = dir.file("broken.png");
  std::ofstream(broken) << "not an image\n";
  // Files in this order: board0, broken, board1, blank, board2; failures at indexes 1 and 3.
  const std::vector<std::string> files{p.boards[0], broken, p.boards[1], p.blank, p.boards[2]};
  std::vector<std::string> args{"checker"};
  args.insert(args.end(), files.begin(), files.end());
  // Two workers, overlays named by the {} pattern, and a report folder per image.
  args.insert(args.end(),
              {"-j", "2", "--overlay", dir.file("overlays/{}.png"), "--diag", dir.file("reports")});
  const ToolRun r = runTool(dir, args);
  // Exit status 1 because at least one image failed.
  EXPECT_EQ(r.status, 1) << r.err;

  // One line per image, in the order given, each with its file; the boards' vertices on their
  // truth, the two failures with their reasons.
  const std::vector<json> lines = jsonLines(r.out);
  // A fatal check, since the loops below index lines by file position.
  ASSERT_EQ(lines.size(), files.size()) << r.out;
  for (std::size_t k = 0; k < files.size(); ++k) EXPECT_EQ(lines[k]["file"], files[k]);
  // Boards sit at indexes 0, 2 and 4, so b / 2 gives their truths 0, 1 and 2.
  for (int b : {0, 2, 4}) {
    const json& truth = p.truths[b / 2];
    EXPECT_GE(lines[b]["pairs"].size(), insideCount(truth)) << files[b];
    // Every reported pair must lie within 0.1 pel of some rendered vertex.
    for (const json& q : lines[b]["pairs"]) EXPECT_LT(distanceToTruth(truth, q["image"]), 0.1) << q.dump();
    EXPECT_TRUE(lines[b]["timeMs"].is_number());
    EXPECT_FALSE(lines[b].contains("error"));
  }
  EXPECT_EQ(lines[1]["error"]["type"], "kcBadArgument");
  EXPECT_NE(lines[1]["error"]["message"].get<std::string>().find("not a PNG"), std::string::npos);
  // The unreadable file has a null time, while the blank plate, which was read and searched, has a
  // number.
  EXPECT_TRUE(lines[1]["timeMs"].is_null());
  EXPECT_TRUE(lines[3]["error"]["number"].is_number()) << lines[3].dump();
  EXPECT_TRUE(lines[3]["timeMs"].is_number());

  // The closing summary on stderr, without a progress bar (stderr is a file here).
  EXPECT_NE(r.err.find("5 images: 3 found, 2 failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("failed: " + broken + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("failed: " + p.blank + ": " + lines[3]["error"]["type"].get<std::string>()),
            std::string::npos)
      << r.err;
  // No carriage return on stderr means no progress bar was redrawn.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);

  // An overlay per image that could be read, named after it.
  for (const char* name : {"board0", "board1", "board2", "blank"})
    EXPECT_TRUE(fs::exists(dir.file(std::string("overlays/") + name + ".png"))) << name;
  // The unreadable file gets neither an overlay nor a report.
  EXPECT_FALSE(fs::exists(dir.file("overlays/broken.png")));
  // A report per image that could be read, and an index linking them.
  const std::string index = slurp(dir.file("reports/index.html"));
  for (const char* name : {"board0", "board1", "board2", "blank"}) {
    EXPECT_TRUE(fs::exists(dir.file(std::string("reports/") + name + "/index.html"))) << name;
    EXPECT_NE(index.find(std::string("href=\"") + name + "/index.html\""), std::string::npos) << name;
  }
  EXPECT_EQ(index.find("href=\"broken"), std::string::npos);
}

// Four grid plates turned by 0, 3, 6 and 9 degrees with seeds 1 to 4, run with one worker and then
// two.
TEST(ToolBatch, TwoWorkersGiveTheResultsOfOne) {
  TempDir dir;
  std::vector<std::string> files;
  for (int k = 0; k < 4; ++k) {
    files.push_back(dir.file("grid" + std::to_string(k) + ".png"));
    render(dir,
           {"render", "grid", "--size", "320,260", "--pitch-px", "24", "--rotation", std::to_string(3 * k),
            "--noise", "2", "--seed", std::to_string(k + 1)},
           files.back());
  }
  std::map<std::string, std::vector<json>> byJobs;
  for (const char* jobs : {"1", "2"}) {
    std::vector<std::string> args{"grid", "--pitch", "10", "-j", jobs};
    args.insert(args.end(), files.begin(), files.end());
    const ToolRun r = runTool(dir, args);
    // A fatal check, since the comparison below is only meaningful when both runs succeed.
    ASSERT_EQ(r.status, 0) << r.err;
    for (const json& j : jsonLines(r.out)) byJobs[jobs].push_back(withoutTime(j));
  }
  // Keeps the equality below from passing on two empty lists.
  ASSERT_EQ(byJobs["1"].size(), files.size());
  // Equal lists mean the same lines in the same order, apart from timings.
  EXPECT_EQ(byJobs["1"], byJobs["2"]);
}

TEST(ToolBatch, TheProgressBarShowsOnlyWhenStderrIsATerminal) {
  TempDir dir;
  const Plates p = checkerPlates(dir, 2);
  int master = -1, slave = -1;
  // The pty slave will be the child's stderr, so the tool sees a terminal there.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const pid_t pid = ::fork();
  // In the child: stdout goes to /dev/null and stderr to the pty before exec.
  if (pid == 0) {
    const int out = ::open("/dev/null", O_WRONLY);
    ::dup2(out, 1);
    ::dup2(slave, 2);
    ::close(master);
    // The same two checker boards, run with the tool's default settings.
    std::vector<std::string> all{KCALIB_TOOL_PATH, "checker", p.boards[0], p.boards[1]};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    // execv needs a null-terminated argv.
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  std::string err;
  char buf[512];
  // Reads until read returns 0 or an error, which happens after the child's side of the pty
  // closes.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  // "\r[" is the progress bar being redrawn at the start of the line.
  EXPECT_NE(err.find("\r["), std::string::npos) << err;
  EXPECT_NE(err.find("] 2/2"), std::string::npos) << err;
  EXPECT_NE(err.find("2 images: 2 found, 0 failed"), std::string::npos) << err;
}

TEST(ToolOverlay, OverlaysMarkWhatWasFoundWhereTheTruthIs) {
  TempDir dir;
  const Plates p = checkerPlates(dir, 1);
  const ToolRun c = runTool(dir, {"checker", p.boards[0], "--overlay", dir.file("checker.png")});
  ASSERT_EQ(c.status, 0) << c.err;
  const Picture board = readPicture(dir.file("checker.png"));
  // A width of 360 shows that the overlay was written at the board's own size.
  ASSERT_EQ(board.width, 360);
  std::size_t marked = 0, inside = 0;
  for (const json& v : p.truths[0]["vertices"])
    if (v["inside"].get<bool>()) {
      ++inside;
      // Each vertex inside the board needs a coloured pel within 1 pel of its truth position.
      marked += colouredNear(board, v["image"][0].get<double>(), v["image"][1].get<double>(), 1);
    }
  EXPECT_EQ(marked, inside);

  // A dot grid: the marker's cross and the residual arrows' scale written on the picture.
  const std::string grid = dir.file("grid.png");
  const json truth = render(dir,
                            {"render", "grid", "--size", "400,320", "--pitch-px", "30", "--rotation", "6",
                             "--blur", "0.8", "--noise", "3"},
                            grid);
  const ToolRun g =
      runTool(dir, {"grid", grid, "--pitch", "10", "--overlay", dir.file("out/grid-overlay.png")});
  ASSERT_EQ(g.status, 0) << g.err;
  const Picture dots = readPicture(dir.file("out/grid-overlay.png"));
  ASSERT_EQ(dots.width, 400);
  const unsigned char* m = nullptr;
  // Searches a 7 by 7 square around the marker's truth position, which must lie at least 3 pels
  // inside the picture.
  const double mx = truth["marker"]["image"][0], my = truth["marker"]["image"][1];
  for (int d = -3; d <= 3 && !m; ++d)
    for (int e = -3; e <= 3 && !m; ++e) {
      const unsigned char* c = dots.at(int(mx) + d, int(my) + e);
      // Magenta: strong red and blue with little green.
      if (c[0] > 200 && c[1] < 80 && c[2] > 200) m = c;  // magenta
    }
  EXPECT_TRUE(m) << "no marker cross at the marker";
  std::size_t ringed = 0, insideDots = 0;
  for (const json& d : truth["dots"]) {
    if (!d["inside"].get<bool>()) continue;
    ++insideDots;
    // Dot rings are looked for within 12 pels of each dot's centre.
    ringed += colouredNear(dots, d["image"][0].get<double>(), d["image"][1].get<double>(), 12);
  }
  // Integer arithmetic: with 37 inside dots, 37 * 95 / 100 = 35 must be ringed.
  EXPECT_GE(ringed, insideDots * 95 / 100);
}

TEST(ToolOverlay, PainterDrawsLinesCirclesAndTextAtTheirPixels) {
  // A 60 by 40 plate at mid grey 128, so any drawn colour stands out in its channels.
  kcPelBuffer<unsigned char> grey(60, 40);
  kfPelSet(grey, static_cast<unsigned char>(128));
  kcGraphicList g;
  g.append(kcGraphicSimple<kcLineSeg>(kcLineSeg({5, 10.5}, {50, 10.5}), kcColor::redColor));
  g.append(kcGraphicSimple<kcCircle>(kcCircle({30.5, 25.5}, 8), kcColor::blueColor));
  g.append(kcGraphicText("A", {2, 30}, kcColor::greenColor, kcColor(), kcUIFormat(eAlignTopLeft)));
  // Painted at scale 1, so the marks land at the pels given.
  const kc_Rgb pic = kfDrawOverlay(grey, g, 1);
  auto px = [&](int x, int y) { return &pic.pels[(std::size_t(y) * pic.width + x) * 3]; };
  // The line covers row 10 from x 5 to 50 and leaves rows 8 and 13 alone.
  EXPECT_EQ(px(20, 10)[0], 255);
  EXPECT_EQ(px(20, 10)[1], 0);
  // Equal red and green means the pel stayed grey.
  EXPECT_EQ(px(20, 8)[0], px(20, 8)[1]);
  EXPECT_EQ(px(20, 13)[0], px(20, 13)[1]);
  EXPECT_EQ(px(55, 10)[0], px(55, 10)[1]);
  // The circle's ring at radius 8 and not at its centre.
  EXPECT_GT(px(38, 25)[2], 200);
  // At the circle's centre blue equals red, so nothing was drawn there.
  EXPECT_EQ(px(30, 25)[2], px(30, 25)[0]);
  // 'A' in the 5 x 7 font: its top row is ".###." (pels 3..5 of x), its middle row "#...#".
  const int top = 30;
  EXPECT_EQ(px(3, top)[1], 200);
  EXPECT_EQ(px(4, top)[1], 200);
  EXPECT_NE(px(2, top)[1], 200);
  EXPECT_EQ(px(2, top + 2)[1], 200);
  EXPECT_EQ(px(6, top + 2)[1], 200);
  EXPECT_NE(px(4, top + 2)[1], 200);
  // The image under the marks is dimmed towards mid grey, not changed otherwise.
  EXPECT_EQ(px(58, 2)[0], 128);
}

TEST(ToolOverlay, NamesScalesAndPathsOfBatches) {
  EXPECT_EQ(kfBatchNames({"a/x.png", "b/x.png", "x.jpg", "odd name#1.png", "x-2.png"}),
            (std::vector<std::string>{"x", "x-2", "x-3", "odd_name_1", "x-2-2"}));
  // "{}" is replaced by the image name; a path without it is taken as is for one image, and as a
  // folder holding name.png for two.
  EXPECT_EQ(kfOverlayPath("out/{}_o.png", "x", 3), "out/x_o.png");
  EXPECT_EQ(kfOverlayPath("o.png", "x", 1), "o.png");
  EXPECT_EQ(kfOverlayPath("folder", "x", 2), "folder/x.png");
  const std::pair<double, double> rounds[] = {
      {0.7, 0.5}, {1.0, 1.0}, {37.0, 20.0}, {0.0199, 0.01}, {5000, 5000}};
  // In these cases each value drops to 1, 2 or 5 times a power of ten not above it, for example 37
  // to 20 and 0.0199 to 0.01.
  for (const auto& [x, want] : rounds) EXPECT_DOUBLE_EQ(kfRoundScale(x), want) << x;
  EXPECT_EQ(kfOverlayScale(640, 480), 1);
  // A 640 by 480 image is drawn at scale 1, while 2592 by 1944 is drawn at 3.
  EXPECT_EQ(kfOverlayScale(2592, 1944), 3);
}
