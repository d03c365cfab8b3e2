/*
 * Tests the in-memory diagnostic recorder and the graphics it stores. kcDiagObject appends records
 * that keep their annotation, nesting level, a deep copy of an image, text and named sketches. The
 * free kf_Add* helpers and kcDiagIncrementLevel do nothing when given a null recorder. Graphics
 * are reached through kcGraphicHandle and identified by the KindOf visitor through accept.
 * kcUITablet collects drawn shapes into a kcGraphicList ordered by layer. The tests also check the
 * category bits of shouldRecord, value semantics of lists, and that the fixed colours are
 * distinct.
 */
#include "toolkit/diag/diag.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "toolkit/diag/graphics.h"

namespace {

kcPelBuffer<unsigned char> ramp(int w, int h) {
  kcPelBuffer<unsigned char> img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.pel(x, y, static_cast<unsigned char>(x + 10 * y));
  return img;
}

// Records which overload a graphic reached.
struct KindOf : kcGraphicVisitor {
  std::string kind;
  kcGenRect region;
  void visit(const kcGraphicCross&) override { kind = "cross"; }
  void visit(const kcGraphicPointIcon&) override { kind = "icon"; }
  void visit(const kcGraphicText&) override { kind = "text"; }
  void visit(const kcGraphicSimple<kcLineSeg>&) override { kind = "line"; }
  void visit(const kcGraphicSimple<kcAffineRectangle>&) override { kind = "affine"; }
  void visit(const kcGraphicSimple<kcRect>&) override { kind = "rect"; }
  void visit(const kcGraphicSimple<kcCircle>&) override { kind = "circle"; }
  void visit(const kc_GraphicFilled<kcGenRect>& g) override {
    kind = "filled";
    region = g.region();
  }
};

std::string kindOf(const kcGraphicHandle& g) {
  KindOf k;
  // accept calls back the visit overload for the graphic's concrete type, so kind names the type
  // the handle really holds.
  g->accept(k);
  return k.kind;
}

}  // namespace

TEST(DiagObject, RecordsKeepOrderNamesContentsAndNesting) {
  kcDiagObject diag;
  kcPelBuffer<unsigned char> img = ramp(6, 4);
  // After this call, pels are addressed from (3,5): image pel (3,5) is the buffer's first stored
  // pel.
  img.offset(3, 5);
  kcGraphicList list;
  list.append(kcGraphicPointIcon({1, 2}, kcColor::redColor), true);

  kf_AddImage(&diag, img, "A", false);
  {
    kcDiagIncrementLevel one(&diag);
    kf_AddText(&diag, "some text\n", "B");
    {
      kcDiagIncrementLevel two(&diag);
      // The level equals the number of live kcDiagIncrementLevel guards on this recorder.
      EXPECT_EQ(diag.level(), 2);
      kf_AddGraphics(&diag, list, "C", eDiagClientCoords);
    }
    kf_AddImage(&diag, img, "D", true);
  }
  // An empty text still adds a record.
  kf_AddText(&diag, "", "E");
  EXPECT_EQ(diag.level(), 0);

  ASSERT_EQ(diag.numRecords(), 5u);
  const std::vector<std::string> names = {"A", "B", "C", "D", "E"};
  const std::vector<int> levels = {0, 1, 2, 1, 0};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(diag.diagRecord(i).recordAnnotation(), names[i]) << i;
    EXPECT_EQ(diag.diagRecord(i).level(), levels[i]) << i;
  }

  // The image is a deep copy that keeps the window's offset; later changes to the
  // caller's buffer do not reach it.
  const kcDiagRecord& a = diag.diagRecord(0);
  ASSERT_TRUE(a.hasImage());
  EXPECT_FALSE(a.imageStretch());
  EXPECT_EQ(a.image().offsetX(), 3);
  EXPECT_EQ(a.image().offsetY(), 5);
  // Writing into the caller's buffer after recording must not reach the record's copy. The copy
  // still shows the ramp value 0 at (3,5), and (8,8) is local (5,3), which holds 5 + 30.
  img.pel(3, 5, 200);
  EXPECT_EQ(a.image().pel(3, 5), 0);
  EXPECT_EQ(a.image().pel(8, 8), 5 + 30);
  EXPECT_TRUE(diag.diagRecord(3).imageStretch());

  EXPECT_EQ(diag.diagRecord(1).text(), "some text\n");
  EXPECT_FALSE(diag.diagRecord(1).hasImage());
  const kcDiagRecord& c = diag.diagRecord(2);
  ASSERT_EQ(c.sketches().size(), 1u);
  EXPECT_EQ(c.sketches()[0].name, "C");
  EXPECT_EQ(c.sketches()[0].coordinateSystem, eDiagClientCoords);
  EXPECT_EQ(c.sketches()[0].graphics.size(), 1u);
  EXPECT_FALSE(c.hasImage());

  // Index 5 equals numRecords(), one past the last record, and throws rather than reading out of
  // range.
  EXPECT_THROW(diag.diagRecord(5), kcBadArgument);
}

TEST(DiagObject, NullRecorderAndUnboundImageAreNoOps) {
  kcGraphicList list;
  list.append(kcGraphicSimple<kcCircle>(kcCircle({1, 1}, 2)), true);
  kcPelBuffer<unsigned char> img = ramp(3, 3);
  EXPECT_NO_THROW({
    kcDiagIncrementLevel level(nullptr);
    kf_AddImage(nullptr, img, "x", false);
    kf_AddGraphics(nullptr, list, "x", eDiagImageCoords);
    kf_AddText(nullptr, "t", "x");
  });

  kcDiagObject diag;
  // An unbound image still adds a named record, just one without an image.
  kf_AddImage(&diag, kcPelBuffer_const<unsigned char>(), "unbound", false);
  ASSERT_EQ(diag.numRecords(), 1u);
  EXPECT_FALSE(diag.diagRecord(0).hasImage());
}

TEST(DiagObject, ShouldRecordTestsTheCategoryBits) {
  struct Case {
    unsigned long flags, what;
    bool expected;
  };
  // Each case agrees with shouldRecord being true exactly when flags and what share a set bit. For
  // example, 0x60000 holds the results and intermediates bits but not inputs, and 0xFFFEFFFF
  // clears only the inputs bit.
  const Case cases[] = {
      {0, kcDiagObject::eDiagInputs, false},
      {0x10000, kcDiagObject::eDiagInputs, true},
      {0x10000, kcDiagObject::eDiagResults, false},
      {0x60000, kcDiagObject::eDiagResults, true},
      {0x60000, kcDiagObject::eDiagIntermediates, true},
      {0x60000, kcDiagObject::eDiagInputs, false},
      {0xFFFFFFFF, kcDiagObject::eDiagIntermediates, true},
      {0xFFFEFFFF, kcDiagObject::eDiagInputs, false},
      {kcDiagObject::eDiagAll, 0x40000, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kcDiagObject::shouldRecord(c.flags, c.what), c.expected)
        << std::hex << c.flags << " " << c.what;
  EXPECT_EQ(kcDiagObject::eDiagInputs, 0x10000u);
  EXPECT_EQ(kcDiagObject::eDiagResults, 0x20000u);
  EXPECT_EQ(kcDiagObject::eDiagIntermediates, 0x40000u);
}

// The way a driver builds a record by hand: an image record, then circles drawn on a
// tablet and attached to the last record. The reference to the first record must survive
// later appends.
TEST(DiagObject, HandBuiltRecordCarriesSketchesAndReferencesStayValid) {
  kcDiagObject diag;
  // rec is held across the 100 appends below, so the recorder must keep existing records in place
  // as it grows.
  kcDiagRecord& rec = diag.newDiagRecord();
  rec.recordAnnotation("Dectected and Filtered Dots");
  rec.image(ramp(8, 8), false);
  const kcVector<2> dots[] = {{1.5, 2.5}, {4.5, 2.5}};
  auto drawCircle = [&](const kcVector<2>& c, const kcColor& color, const char* name) {
    kcUITablet tablet;
    tablet.draw(kcCircle(c, 0.5), kcGraphicProps(color, 1, ePenSolid, false), 0);
    // numRecords() - 1 is rec here, because no other record exists until the filler loop. Each
    // call adds a separate sketch rather than merging into the previous one.
    diag.diagRecord(diag.numRecords() - 1).sketch(tablet.sketch(), eDiagImageCoords, name);
  };
  drawCircle({3, 3}, kcColor::blueColor, "marker");
  for (const kcVector<2>& d : dots) drawCircle(d, kcColor::redColor, "Dot");
  for (int i = 0; i < 100; ++i) kf_AddText(&diag, "filler", "filler");

  // There are three sketches in drawing order: the marker, then one per dot. Sketch [2] holds the
  // circle at dots[1].
  ASSERT_EQ(rec.sketches().size(), 3u);
  EXPECT_EQ(rec.recordAnnotation(), "Dectected and Filtered Dots");
  EXPECT_EQ(rec.sketches()[0].name, "marker");
  EXPECT_EQ(rec.sketches()[2].name, "Dot");
  EXPECT_EQ(rec.sketches()[2].coordinateSystem, eDiagImageCoords);
  const kcGraphicHandle& g = rec.sketches()[2].graphics.items().at(0).graphic;
  const auto* circle = dynamic_cast<const kcGraphicSimple<kcCircle>*>(g.get());
  ASSERT_NE(circle, nullptr);
  EXPECT_EQ(circle->shape(), kcCircle(dots[1], 0.5));
  EXPECT_EQ(circle->props(), kcGraphicProps(kcColor::redColor, 1, ePenSolid, false));
}

TEST(Graphics, ShapesDispatchToTheirKindAndListsBehaveAsValues) {
  kcGraphicList list;
  list.append(kcGraphicCross({5, 5}, 7, kcRadian(0.3), kcColor::greenColor), true);
  list.append(kcGraphicPointIcon({1, 1}, kcColor::redColor), true);
  list.append(
      kcGraphicText("( 3 , 4 )", {2, 2}, kcColor::purpleColor, kcColor::greyColor, kcUIFormat(0), {2, 2}),
      true);
  list.append(kcGraphicSimple<kcLineSeg>(kcLineSeg({0, 0}, {1, 1}), kcColor::yellowColor), true);
  // The affine rectangle is appended with visible=false, which the check at index 4 below relies
  // on.
  list.append(kcGraphicSimple<kcAffineRectangle>(kcAffineRectangle({0, 0}, {2, 0}, {0, 1})), false);
  list.append(kcGraphicSimple<kcRect>(kcRect(0, 0, 1, 1)), true);
  list.append(kcGraphicSimple<kcCircle>(kcCircle({0, 0}, 3)), true);
  list.append(kcGraphicWithFill<kcRect, kcGenRect>(kcRect(1, 2, 3, 4),
                                                   kcGraphicProps(kcColor::yellowColor, 1, ePenSolid, false)),
              true);
  const std::vector<std::string> kinds = {"cross",  "icon", "text",   "line",
                                          "affine", "rect", "circle", "filled"};
  ASSERT_EQ(list.size(), kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kindOf(list.items()[i].graphic), kinds[i]) << i;
  EXPECT_FALSE(list.items()[4].visible);

  KindOf k;
  list.items()[7].graphic->accept(k);
  const kcGenRect expected(kcRect(1, 2, 3, 4));
  EXPECT_EQ(k.region, expected);
  // Corner 2 of kcRect(1,2,3,4) is (1+3, 2+4) = (4,6), matching x, y, width, height.
  EXPECT_EQ(k.region.corners()[2], kcVector<2>(4, 6));

  const auto* text = dynamic_cast<const kcGraphicText*>(list.items()[2].graphic.get());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->textColor(), kcColor::purpleColor);
  EXPECT_EQ(text->secondColor(), kcColor::greyColor);
  EXPECT_EQ(text->offset(), kcVector<2>(2, 2));

  // Resetting the original leaves the copy's eight items intact, so a list copy does not share
  // storage with its source.
  kcGraphicList copy = list;
  list.reset();
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(copy.size(), kinds.size());
  EXPECT_EQ(kindOf(copy.items()[0].graphic), "cross");

  // A null handle is refused when appended, so every item in a list holds a graphic.
  EXPECT_THROW(list.append(kcGraphicHandle(), true), kcBadArgument);
}

TEST(Graphics, TabletOrdersByLayerAndAppliesTheDrawProperties) {
  kcUITablet tablet;
  const kcGraphicProps red(kcColor::redColor, 2, ePenDash, true);
  // The sketch comes out grouped by layer, keeping draw order within a layer: circle and rect on
  // layer 0, then line and icon on layer 1.
  tablet.draw(kcLineSeg({0, 0}, {1, 0}), red, 1);
  tablet.draw(kcCircle({0, 0}, 1), red, 0);
  // Props passed to draw replace the icon's own blue, while a graphic drawn as a handle with no
  // props keeps its cyan.
  tablet.draw(kcGraphicPointIcon({4, 4}, kcColor::blueColor), red, 1);  // props replaced
  tablet.draw(kfGraphicHandle(kcGraphicSimple<kcRect>(kcRect(0, 0, 1, 1), kcColor::cyanColor)), 0);
  kcGraphicList s = tablet.sketch();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(kindOf(s.items()[0].graphic), "circle");
  EXPECT_EQ(kindOf(s.items()[1].graphic), "rect");
  EXPECT_EQ(kindOf(s.items()[2].graphic), "line");
  EXPECT_EQ(kindOf(s.items()[3].graphic), "icon");
  EXPECT_EQ(s.items()[0].graphic->props(), red);
  EXPECT_EQ(s.items()[1].graphic->props().color(), kcColor::cyanColor);
  EXPECT_EQ(s.items()[3].graphic->props(), red);
  EXPECT_EQ(s.items()[3].layer, 1);
}

TEST(Graphics, FixedColoursAreDistinctAndPassIsGreen) {
  const kcColor all[] = {kcColor::redColor,    kcColor::blueColor,   kcColor::greenColor,
                         kcColor::yellowColor, kcColor::cyanColor,   kcColor::magentaColor,
                         kcColor::purpleColor, kcColor::orangeColor, kcColor::whiteColor,
                         kcColor::greyColor,   kcColor::passColor};
  std::set<std::string> hex;
  // Putting the hex strings in a set catches any two fixed colours that share a value.
  for (const kcColor& c : all) hex.insert(c.hex());
  EXPECT_EQ(hex.size(), std::size(all));
  EXPECT_EQ(kcColor::redColor.hex(), "#ff0000");
  EXPECT_GT(kcColor::passColor.g(), kcColor::passColor.r());
  EXPECT_GT(kcColor::passColor.g(), kcColor::passColor.b());
}
