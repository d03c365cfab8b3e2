// The diagnostics report (index.html): its summary, the folding of near-identical records,
// and a real headless browser loading it without a console message.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/tool/tool_helpers.h"
#include "toolkit/diag/export/export.h"

using namespace tooltest;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Every file the page refers to (src and href attributes that are not links elsewhere).
std::set<std::string> localReferences(const std::string& html) {
  std::set<std::string> refs;
  static const std::regex attr(R"re((?:src|href)="([^"#:]+)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attr); it != std::sregex_iterator(); ++it)
    refs.insert((*it)[1].str());
  return refs;
}

// A checkerboard report and a failed one, written by the tool.
struct Reports {
  std::string found, failed;
};

Reports writeReports(const TempDir& dir) {
  const std::string board = dir.file("board.png"), blank = dir.file("blank.png");
  render(dir,
         {"render", "checker", "--size", "320,260", "--tile-px", "32", "--rows", "14", "--cols", "16",
          "--rotation", "7"},
         board);
  render(dir, {"render", "checker", "--size", "120,100", "--tile-px", "400", "--rows", "2", "--cols", "2"},
         blank);
  Reports r{dir.file("found"), dir.file("failed")};
  EXPECT_EQ(runTool(dir, {"checker", board, "--diag", r.found}).status, 0);
  EXPECT_EQ(runTool(dir, {"checker", blank, "--diag", r.failed}).status, 1);
  return r;
}

}  // namespace

TEST(ToolReport, GroupKeysStandForNumbersOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"Neighbors at x = -6", "Neighbors at x = #"},
      {"Neighbors at x = 12.5", "Neighbors at x = #"},
      {"Neighbors at y = +0.25", "Neighbors at y = #"},
      {"Neighbors x", "Neighbors x"},
      {"Step 2 of 10", "Step # of #"},
      {"a-b", "a-b"},
      {"version 1.2.3", "version ##"},
      {"", ""},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(kfDiagGroupKey(name), key) << name;
}

TEST(ToolReport, OpensWithTheSummaryThenFoldsNearIdenticalRecords) {
  TempDir dir;
  const Reports r = writeReports(dir);
  const std::string html = slurp(r.found + "/index.html");
  // The summary first: the result, the counts and time, the overlay over the input.
  const std::size_t summary = html.find("<section class=\"summary ok\">"),
                    records = html.find("<ul class=\"records\">");
  ASSERT_NE(summary, std::string::npos);
  ASSERT_NE(records, std::string::npos);
  EXPECT_LT(summary, records);
  const std::string head = html.substr(summary, records - summary);
  for (const char* part : {"Found: ", "vertices in 1 region", "<td>vertices</td>", "<td>time</td>",
                           "class=\"overlay\"", "href=\"summary.png\""})
    EXPECT_NE(head.find(part), std::string::npos) << part;

  // Each run of per-column and per-row neighbour pictures folds into one group holding all of
  // them; records of other names stay outside groups.
  std::size_t columns = 0, rows = 0;
  for (const auto& f : fs::directory_iterator(r.found)) {
    const std::string name = f.path().filename().string();
    columns += name.find("Neighbors_at_x") != std::string::npos;
    rows += name.find("Neighbors_at_y") != std::string::npos;
  }
  ASSERT_GE(columns, 3u);
  EXPECT_EQ(count(html, "<details>"), 2u);
  EXPECT_NE(
      html.find("Neighbors at x = #</span><span class=\"count\">" + std::to_string(columns) + " records"),
      std::string::npos);
  EXPECT_NE(html.find("Neighbors at y = #</span><span class=\"count\">" + std::to_string(rows) + " records"),
            std::string::npos);
  const std::size_t group = html.find("<details>"), end = html.find("</details>", group);
  const std::string folded = html.substr(group, end - group);
  EXPECT_EQ(count(folded, "<li id=\"r"), columns);
  EXPECT_EQ(count(folded, "Neighbors y"), 0u);

  // A failure says why at the top.
  const std::string failed = slurp(r.failed + "/index.html");
  EXPECT_NE(failed.find("<section class=\"summary failed\">"), std::string::npos);
  EXPECT_NE(failed.find("Failed: kcCalib2VertexFeatureDefs::"), std::string::npos) << failed.substr(0, 3000);
}

TEST(ToolReport, LoadsInAHeadlessBrowserWithoutAConsoleMessage) {
  const std::string chromium = findProgram("chromium");
  ASSERT_FALSE(chromium.empty()) << "chromium not found: install Debian's chromium (./run.sh test does)";
  TempDir dir;
  const Reports r = writeReports(dir);
  // A page with a broken SVG attribute shows that the browser's console reaches us.
  const std::string control = dir.file("control");
  fs::create_directories(control);
  std::ofstream(control + "/index.html")
      << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>c</title></head><body>"
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"><polygon points=\"nan,1 "
         "2,3\"/></svg>"
         "<section class=\"summary ok\"></section></body></html>\n";
  struct Page {
    std::string folder;
    bool clean;
  };
  for (const Page& page : {Page{r.found, true}, Page{r.failed, true}, Page{control, false}}) {
    SCOPED_TRACE(page.folder);
    const std::string html = slurp(page.folder + "/index.html");
    for (const std::string& ref : localReferences(html))
      EXPECT_TRUE(fs::exists(fs::path(page.folder) / ref)) << ref << " is referred to and missing";
    const ToolRun b =
        runProgram(dir,
                   {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                    "--no-first-run", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + dir.file("profile"), "--enable-logging=stderr",
                    "--v=0", "--dump-dom", "file://" + fs::absolute(page.folder + "/index.html").string()},
                   std::chrono::seconds(90));
    ASSERT_EQ(b.status, 0) << b.err;
    // The page was loaded and parsed: its summary is in the dumped document.
    EXPECT_NE(b.out.find("class=\"summary"), std::string::npos) << b.out.substr(0, 500);
    std::vector<std::string> console;
    std::istringstream lines(b.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find(":CONSOLE") != std::string::npos) console.push_back(line);
    if (page.clean) {
      for (const std::string& line : console) ADD_FAILURE() << line;
    } else {
      EXPECT_FALSE(console.empty()) << "the browser's console did not reach the log:\n" << b.err;
    }
  }
}
