// Extraction diagnostics: record names, order, nesting, link lists, colours and texts.
#include <gtest/gtest.h>

#include "cal/calibftr/diagnostics.h"
#include "toolkit/diag/diag.h"

namespace {

// A rows x cols board of vertices, plate positions (i, j) * pitch, image = 10 * (i, j) + 50.
std::vector<kcCrspPairWeighted> board(int cols, int rows, kcVector<2> pitch, int i0 = 0) {
  // Vertices are pushed row by row (j outer, i inner), so record order follows rows. For example,
  // i0 = -1 and cols = 3 give columns -1, 0 and 1: with pitch 2 their plate x is -2, 0 and 2, and
  // their image x is 40, 50 and 60. Every vertex has weight 1.0.
  std::vector<kcCrspPairWeighted> v;
  for (int j = 0; j < rows; ++j)
    for (int i = i0; i < i0 + cols; ++i)
      v.emplace_back(kcVector<2>(50 + 10 * i, 50 + 10 * j), kcVector<2>(i * pitch.x(), j * pitch.y()), 1.0);
  return v;
}

// Annotations and levels are copied out in record order, so a test can compare the whole sequence
// at once.
struct Recorded {
  kcDiagObject diag;
  std::vector<std::string> names;
  std::vector<int> levels;
};

// The recorder runs on a flat 100 x 80 image of grey level 128 with label mode eNone. Then each
// record's annotation and nesting level are taken in order, so the same Recorded should be used
// for one call only.
void record(Recorded& r, unsigned long flags, const std::vector<kcCrspPairWeighted>& pairs,
            kcVector<2> pitch) {
  kcCalib2VertexFeatureParams params(pitch, kcCalib2VertexFeatureDefs::eNone);
  kcPelBuffer<unsigned char> img(100, 80);
  kfPelSet(img, static_cast<unsigned char>(128));
  kf_RecordExtractionDiagnostics(&r.diag, flags, params, img, pairs);
  for (std::size_t i = 0; i < r.diag.numRecords(); ++i) {
    r.names.push_back(r.diag.diagRecord(i).recordAnnotation());
    r.levels.push_back(r.diag.diagRecord(i).level());
  }
}

// Returns the graphics of the first sketch of the first record with this annotation. A missing
// record throws, and so does a record with no sketch (through at), so the test fails instead of
// reading nothing.
const kcGraphicList& graphicsOf(Recorded& r, const std::string& name) {
  for (std::size_t i = 0; i < r.diag.numRecords(); ++i)
    if (r.diag.diagRecord(i).recordAnnotation() == name)
      return r.diag.diagRecord(i).sketches().at(0).graphics;
  throw std::runtime_error("no record " + name);
}

}  // namespace

TEST(ExtractionDiagnostics, RecordSequencePerFlag) {
  const auto pairs = board(3, 3, {1, 1});
  kf_RecordExtractionDiagnostics(nullptr, 0x70000, kcCalib2VertexFeatureParams(),
                                 kcPelBuffer<unsigned char>(4, 4),
                                 pairs);  // a null recorder: nothing happens
  struct Case {
    unsigned long flags;
    std::vector<std::string> names;
    std::vector<int> levels;
  } cases[] = {
      {0, {}, {}},
      {0x10000, {"Image", "params"}, {0, 0}},
      {0x20000,
       {"Image", "Results", "Features", "Plate coordinates", "Neighbors", "Origin", "Bounding box",
        "Coordinates (image : plate -> mapped image )"},
       {0, 1, 1, 1, 1, 1, 1, 1}},
      {0x40000,
       {"Image", "Neighbors x", "Neighbors at x = 0", "Neighbors at x = 1", "Neighbors at x = 2",
        "Neighbors y", "Neighbors at y = 0", "Neighbors at y = 1", "Neighbors at y = 2"},
       {0, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  // Each flag gets a fresh Recorded, because records would otherwise pile up across cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    Recorded r;
    record(r, c.flags, pairs, {1, 1});
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(r.levels, c.levels);
  }
  Recorded all;
  record(all, 0x70000, pairs, {1, 1});
  // The Image record is shared, so it appears only once: 1 Image + 1 params + 7 results records +
  // 8 neighbour records = 17, with params straight after Image.
  EXPECT_EQ(all.names.size(), 2u + 8u + 7u);
  EXPECT_EQ(all.names[1], "params");
}

TEST(ExtractionDiagnostics, ColumnLinksHavePaletteColoursAndCounts) {
  // Columns -1 .. 1 with pitch 2: the names carry column * pitch.
  Recorded r;
  // Record 0 is Image and record 1 is "Neighbors x". Records 2 to 4 are columns -1, 0 and 1, named
  // by column times pitch.
  record(r, 0x40000, board(3, 3, {2, 2}, -1), {2, 2});
  ASSERT_EQ(r.names[2], "Neighbors at x = -2");
  EXPECT_EQ(r.names[3], "Neighbors at x = 0");
  EXPECT_EQ(r.names[4], "Neighbors at x = 2");
  // Left to right, the columns are expected in red, white, red. Only each column's first link is
  // checked.
  const kcColor* expected[] = {&kcColor::redColor, &kcColor::whiteColor, &kcColor::redColor};
  for (int k = 0; k < 3; ++k) {
    const kcGraphicList& g = r.diag.diagRecord(2 + k).sketches().at(0).graphics;
    // A column of three vertices has 3 - 1 = 2 links.
    ASSERT_EQ(g.size(), 2u);  // two vertical links per column of three vertices
    EXPECT_EQ(g.items()[0].graphic->props().color(), *expected[k]);
  }
  EXPECT_EQ(r.diag.diagRecord(2).sketches().at(0).coordinateSystem, 1);
  EXPECT_EQ(kf_PaletteColor(2), kcColor::orangeColor);
  EXPECT_EQ(kf_PaletteColor(-8), kcColor::redColor);
}

TEST(ExtractionDiagnostics, OriginAxesOnlyWithVerticesThreeTilesOut) {
  Recorded small;
  // A 3 x 3 board has indices 0..2 only, so no vertex sits three tiles out and no axes are drawn.
  // The 4 x 4 board reaches index 3.
  record(small, 0x20000, board(3, 3, {1, 1}), {1, 1});
  EXPECT_TRUE(graphicsOf(small, "Origin").empty());
  Recorded big;
  record(big, 0x20000, board(4, 4, {1, 1}), {1, 1});
  const kcGraphicList& o = graphicsOf(big, "Origin");
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.items()[0].graphic->props().color(), kcColor::yellowColor);
  EXPECT_EQ(o.items()[0].graphic->props().width(), 3);
  EXPECT_EQ(o.items()[1].graphic->props().color(), kcColor::greenColor);
  // There are 4 columns x 3 vertical links plus 4 rows x 3 horizontal links = 24.
  EXPECT_EQ(graphicsOf(big, "Neighbors").size(), 2u * 4 * 3);  // every vertical and horizontal link
  // One feature mark per vertex: 4 x 4 = 16.
  EXPECT_EQ(graphicsOf(big, "Features").size(), 16u);
}

TEST(ExtractionDiagnostics, TextsAreExact) {
  Recorded r;
  // Flags 0x30000 give params and results but no neighbour records. The single vertex makes the
  // text one line per part.
  record(r, 0x30000, {kcCrspPairWeighted({10, 20}, {0, 0}, 1.0)}, {0.5, 0.25});
  // Records are numbered from zero, so this reads the last record. Its text gives the count, a
  // header, and then per vertex the image position, the plate position and a value, all to three
  // decimals.
  const std::string& results = r.diag.diagRecord(r.diag.numRecords() - 1).text();
  EXPECT_EQ(results,
            "nFeatures = 1\nImage position : physical position\n(10.000, 20.000) : (0.000, 0.000)  1.000\n");
  // Record 1 is params. The pitch comes from the params passed in, and the other fields are the
  // record's defaults.
  EXPECT_EQ(r.diag.diagRecord(1).text(),
            "Params\nPhysicalGridPitch = ( 0.5 , 0.25 )\nOrigin = ( 0 , 0 )\n"
            "LabelMode = kcCalib2VertexFeatureDefs::eNone\nAlgorithm = kcCalib2VertexFeatureDefs::eStandard\n"
            "PrecisionThreshold = inf\nNeedBothCheckers = true\nUniformLighting = true\n");
  // 12.3456 is rounded to three decimals, giving 12.346, and a trailing space follows "degrees".
  EXPECT_EQ(kf_AngleText(kcDegree(12.3456), 3), "12.346 degrees ");
}
