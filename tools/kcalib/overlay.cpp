/*
 * Draws a graphic list over a dimmed grey copy of an image as an RGB picture, writes such pictures
 * as PNG, and builds common marks such as labels and arrows. kfDrawOverlay fills a kc_Rgb from the
 * image, orders the items by layer and sends each visible one to Painter. Painter is a visitor
 * that rasterizes every shape kind straight into that picture. All drawing ends in blend, which
 * clips to the picture and mixes a colour in by a fraction; anti-aliasing turns a pel centre's
 * signed distance to an edge into that fraction. Lengths given in display pixels are multiplied by
 * the painter's scale.
 */
#include "tools/kcalib/overlay.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

#include "toolkit/std/exception.h"
#include "tools/kcalib/overlay_font.h"

namespace {

// How far the image is dimmed towards mid grey: coloured marks stay readable on white tiles
// and on black ones. 0 keeps the image as it is; 1 would leave plain grey.
constexpr double kDim = 0.35;
// Opacity of filled shapes.
constexpr double kFillAlpha = 0.35;

// Holds the picture by reference, so the picture must outlive the painter; s_ multiplies line
// widths, icon sizes, text offsets and font pels.
class Painter : public kcGraphicVisitor {
 public:
  Painter(kc_Rgb& pic, int scale) : p_(pic), s_(scale) {}

  void visit(const kcGraphicCross& g) override {
    // u is half the cross's size long in the rotation's direction and v is u turned a quarter
    // turn, so the two strokes cross at the centre at right angles.
    const kcVector<2> u = kcVector<2>::polar(g.size() / 2, g.rotation().toDouble()), v(-u.y(), u.x());
    line(g.center() - u, g.center() + u, g.props().color(), width(g.props()));
    line(g.center() - v, g.center() + v, g.props().color(), width(g.props()));
  }
  void visit(const kcGraphicPointIcon& g) override {
    const double d = g.halfSize() * s_;
    const kcVector<2>& c = g.point();
    line(c + kcVector<2>(-d, -d), c + kcVector<2>(d, d), g.props().color(), width(g.props()));
    line(c + kcVector<2>(-d, d), c + kcVector<2>(d, -d), g.props().color(), width(g.props()));
  }
  void visit(const kcGraphicText& g) override { text(g); }
  void visit(const kcGraphicSimple<kcLineSeg>& g) override {
    line(g.shape().p1(), g.shape().p2(), g.props().color(), width(g.props()));
  }
  void visit(const kcGraphicSimple<kcAffineRectangle>& g) override {
    outline(kcGenRect(g.shape()), g.props());
  }
  void visit(const kcGraphicSimple<kcRect>& g) override { outline(kcGenRect(g.shape()), g.props()); }
  void visit(const kcGraphicSimple<kcCircle>& g) override {
    const kcCircle& c = g.shape();
    if (!c.center().isFinite() || !std::isfinite(c.radius()) || c.radius() < 0) return;
    const double r = c.radius(), w = width(g.props());
    const double reach = r + w;
    forBox(c.center().x() - reach, c.center().y() - reach, c.center().x() + reach, c.center().y() + reach,
           [&](int x, int y) {
             const double d = (kcVector<2>(x + 0.5, y + 0.5) - c.center()).length();
             // With the flag set, the disc is filled at kFillAlpha, fading over one pel across the
             // rim. The ring covers pels whose centre lies within half the width of the circle:
             // with w = 2, d = r + 1 gives coverage 0.5 and d = r + 1.5 gives 0.
             if (g.props().flag()) blend(x, y, g.props().color(), kFillAlpha * coverage(r - d));
             blend(x, y, g.props().color(), coverage(0.5 * w - std::fabs(d - r)));
           });
  }
  void visit(const kc_GraphicFilled<kcGenRect>& g) override {
    if (g.props().flag()) fill(g.region(), g.fillColor());
    outline(g.region(), g.props());
  }

 private:
  // Widths below 1 count as 1 before scaling, so width 0 at scale 3 still draws 3 pels wide.
  double width(const kcGraphicProps& pr) const { return std::max(pr.width(), 1) * s_; }
  // A signed distance inside an edge becomes a covered fraction over a one-pel ramp: 0.5 on the
  // edge, 1 from half a pel inside, 0 from half a pel outside.
  static double coverage(double inside) { return std::clamp(inside + 0.5, 0.0, 1.0); }

  void blend(int x, int y, const kcColor& c, double a) {
    if (a <= 0.0 || x < 0 || y < 0 || x >= p_.width || y >= p_.height) return;
    std::uint8_t* q = &p_.pels[(std::size_t(y) * p_.width + x) * 3];
    const std::uint8_t rgb[3] = {c.r(), c.g(), c.b()};
    // Each channel moves the fraction a of the way to the colour and is rounded: 100 towards 200
    // at a = 0.35 gives 135.
    for (int k = 0; k < 3; ++k) q[k] = static_cast<std::uint8_t>(std::lround(q[k] + a * (rgb[k] - q[k])));
  }

  // Calls f for every pel whose centre may lie in [x0, x1] x [y0, y1], clipped to the picture.
  template <class F>
  void forBox(double x0, double y0, double x1, double y1, F&& f) {
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
    // Bounds are clamped to -1 and 1e9 so that the int cast stays in range, then clipped to the
    // picture.
    const int i0 = std::max(0, static_cast<int>(std::floor(std::max(x0, -1.0)))),
              i1 = std::min(p_.width - 1, static_cast<int>(std::ceil(std::min(x1, 1e9))));
    const int j0 = std::max(0, static_cast<int>(std::floor(std::max(y0, -1.0)))),
              j1 = std::min(p_.height - 1, static_cast<int>(std::ceil(std::min(y1, 1e9))));
    for (int y = j0; y <= j1; ++y)
      for (int x = i0; x <= i1; ++x) f(x, y);
  }

  // An anti-aliased line of width w: per row, only the pels near the segment.
  void line(const kcVector<2>& a, const kcVector<2>& b, const kcColor& c, double w) {
    if (!a.isFinite() || !b.isFinite()) return;
    const double r = 0.5 * w, reach = r + 1.0;
    const kcVector<2> d = b - a;
    const double len2 = d.lengthSq();
    const int j0 = std::max(0, static_cast<int>(std::floor(std::min(a.y(), b.y()) - reach)));
    const int j1 = std::min(p_.height - 1, static_cast<int>(std::ceil(std::max(a.y(), b.y()) + reach)));
    for (int y = j0; y <= j1; ++y) {
      const double yc = y + 0.5;
      // The x span of the segment's points within reach of this row.
      double xa, xb;
      // A near-horizontal segment uses its whole x range for every row. Otherwise the parameters
      // where the segment comes within reach of the row centre are clamped to [0, 1]. For a = (0,
      // 0), b = (10, 10) and w = 1, row 4 has yc = 4.5 and reach 1.5, so t runs from 0.3 to 0.6
      // and x from 3 to 6, and columns 1 to 8 are visited.
      if (std::fabs(d.y()) < 1e-12) {
        xa = std::min(a.x(), b.x());
        xb = std::max(a.x(), b.x());
      } else {
        double t0 = (yc - reach - a.y()) / d.y(), t1 = (yc + reach - a.y()) / d.y();
        if (t0 > t1) std::swap(t0, t1);
        t0 = std::clamp(t0, 0.0, 1.0);
        t1 = std::clamp(t1, 0.0, 1.0);
        xa = std::min(a.x() + t0 * d.x(), a.x() + t1 * d.x());
        xb = std::max(a.x() + t0 * d.x(), a.x() + t1 * d.x());
      }
      const int i0 = std::max(0, static_cast<int>(std::floor(std::max(xa - reach, -1.0))));
      const int i1 = std::min(p_.width - 1, static_cast<int>(std::ceil(std::min(xb + reach, 1e9))));
      for (int x = i0; x <= i1; ++x) {
        const kcVector<2> q(x + 0.5, yc);
        // The pel centre is projected onto the segment and clamped to its ends, so distance is to
        // the nearest segment point and the ends come out round; a zero-length segment measures
        // from a and draws a dot.
        const double t = len2 > 0 ? std::clamp((q - a).dot(d) / len2, 0.0, 1.0) : 0.0;
        blend(x, y, c, coverage(r - (q - (a + d * t)).length()));
      }
    }
  }

  void outline(const kcGenRect& g, const kcGraphicProps& pr) {
    const auto& c = g.corners();
    for (int k = 0; k < 4; ++k) line(c[k], c[(k + 1) % 4], pr.color(), width(pr));
  }

  void fill(const kcGenRect& g, const kcColor& col) {
    const auto& c = g.corners();
    double x0 = c[0].x(), x1 = x0, y0 = c[0].y(), y1 = y0;
    for (const kcVector<2>& p : c) {
      x0 = std::min(x0, p.x());
      x1 = std::max(x1, p.x());
      y0 = std::min(y0, p.y());
      y1 = std::max(y1, p.y());
    }
    forBox(x0, y0, x1, y1, [&](int x, int y) {
      const kcVector<2> q(x + 0.5, y + 0.5);
      int pos = 0, neg = 0;
      for (int k = 0; k < 4; ++k) {
        // A pel centre is inside when it lies on the same side of all four edges, which holds for
        // either winding of a convex quadrilateral; centres on an edge count, and the fill is flat
        // at kFillAlpha.
        const double s = (c[(k + 1) % 4] - c[k]).cross(q - c[k]);
        pos += s >= 0;
        neg += s <= 0;
      }
      if (pos == 4 || neg == 4) blend(x, y, col, kFillAlpha);
    });
  }

  void text(const kcGraphicText& g) {
    if (g.text().empty() || !g.position().isFinite()) return;
    int tw = 0, th = 0;
    kfOverlayTextSize(g.text(), s_, tw, th);
    const kcVector<2> anchor = g.position() + g.offset() * s_;
    int a = g.format().alignment();
    if (a < 0 || a > 8) a = eAlignTopLeft;
    // a % 3 gives the horizontal place and a / 3 the vertical one, each step pulling the text back
    // by half its size: a = 5 moves it left by its full width and up by half its height.
    const double left = anchor.x() - 0.5 * tw * (a % 3), top = anchor.y() - 0.5 * th * (a / 3);
    const int x0 = static_cast<int>(std::lround(left)), y0 = static_cast<int>(std::lround(top));
    // Halo first (every glyph pel grown by one display step), then the glyphs.
    for (int pass = 0; pass < 2; ++pass) {
      // Pass 0 paints a halo in the second colour, with every glyph pel grown by s_ on each side;
      // pass 1 paints the glyphs over it at full opacity.
      const kcColor& col = pass == 0 ? g.secondColor() : g.textColor();
      const int grow = pass == 0 ? s_ : 0;
      int line = 0, column = 0;
      for (unsigned char ch : g.text()) {
        if (ch == '\n') {
          ++line;
          column = 0;
          continue;
        }
        const std::uint8_t* rows = kfFontGlyph(ch);
        const int gx = x0 + column * kcFontAdvance * s_, gy = y0 + line * kcFontLineHeight * s_;
        // Bit kcFontGlyphWidth - 1 - k of a row is column k, and each set bit fills an s_ by s_
        // block: at scale 2, row 1 and column 0 cover x gx to gx + 1 and y gy + 2 to gy + 3.
        for (int r = 0; r < kcFontGlyphHeight; ++r)
          for (int k = 0; k < kcFontGlyphWidth; ++k)
            if (rows[r] >> (kcFontGlyphWidth - 1 - k) & 1)
              for (int y = gy + r * s_ - grow; y < gy + (r + 1) * s_ + grow; ++y)
                for (int x = gx + k * s_ - grow; x < gx + (k + 1) * s_ + grow; ++x) blend(x, y, col, 1.0);
        ++column;
      }
    }
  }

  kc_Rgb& p_;
  int s_;
};

}  // namespace

// Uses integer division: sides up to 1300 give 1, 1301 gives 2, 2200 gives 3 and 4000 gives 5.
int kfOverlayScale(int width, int height) {
  const int side = std::max(width, height);
  return side <= 1300 ? 1 : 1 + (side - 400) / 900;
}

void kfOverlayTextSize(const std::string& text, int scale, int& width, int& height) {
  int lines = 1, column = 0, widest = 0;
  for (char ch : text) {
    if (ch == '\n') {
      ++lines;
      column = 0;
    } else {
      widest = std::max(widest, ++column);
    }
  }
  // Width drops the spacing column after the widest line's last byte and height drops two spacing
  // rows. At scale 2, "ab\ncde" gives 34 by 32; empty text gives width 0 and height 7 x scale.
  width = widest > 0 ? (widest * kcFontAdvance - 1) * scale : 0;
  height = (lines * kcFontLineHeight - 2) * scale;
}

kc_Rgb kfDrawOverlay(const kcPelBuffer_const<unsigned char>& image, const kcGraphicList& graphics,
                     int scale) {
  kc_Rgb pic;
  pic.width = image.width();
  pic.height = image.height();
  pic.pels.resize(std::size_t(pic.width) * pic.height * 3);
  for (int y = 0; y < pic.height; ++y) {
    const unsigned char* row = image.rowPointer(y);
    std::uint8_t* out = &pic.pels[std::size_t(y) * pic.width * 3];
    for (int x = 0; x < pic.width; ++x) {
      // Each grey value moves kDim of the way to 128 and is rounded: 0 becomes 45 and 255 becomes
      // 211.
      const auto v = static_cast<std::uint8_t>(std::lround(row[x] + kDim * (128 - row[x])));
      out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v;
    }
  }
  Painter painter(pic, std::max(scale, 1));
  std::vector<kcGraphicItem> items = graphics.items();
  // The sort is stable, so lower layers come first and list order holds within a layer; later
  // items paint over earlier ones.
  std::stable_sort(items.begin(), items.end(),
                   [](const kcGraphicItem& a, const kcGraphicItem& b) { return a.layer < b.layer; });
  for (const kcGraphicItem& it : items)
    if (it.visible && it.graphic) it.graphic->accept(painter);
  return pic;
}

void kfWriteRgbPng(const std::string& path, const kc_Rgb& picture) {
  if (picture.width <= 0 || picture.height <= 0)
    throw kcBadArgument(path + ": an empty picture cannot be written");
  if (!stbi_write_png(path.c_str(), picture.width, picture.height, 3, picture.pels.data(), picture.width * 3))
    throw kcBadArgument(path + ": cannot write file");
}

int kfGridRank(long long i, long long j) {
  int rank = 0;
  // Both values are halved while both are even. The cap of 62 ends the loop for (0, 0), which
  // stays even forever. For example, (4, 12) becomes (2, 6) and then (1, 3), giving rank 2, while
  // (6, 3) has rank 0.
  while (rank < 62 && i % 2 == 0 && j % 2 == 0) {
    i /= 2;
    j /= 2;
    ++rank;
  }
  return rank;
}

void kfAddLabels(kcGraphicList& overlay, const std::vector<kc_Label>& labels, const kcColor& color,
                 int scale) {
  // Kept boxes by a coarse grid of cells one box high and one average label wide, so that
  // each new box is checked against the few near it.
  struct Box {
    double x0, y0, x1, y1;
  };
  std::vector<Box> kept;
  std::map<std::pair<long, long>, std::vector<std::size_t>> cells;
  const double gap = 2.0 * scale;
  int cw = 0, ch = 0;
  // Cells take the size of a sample label plus gap: "(00,00)" at scale 1 is 41 by 7 pels, so cells
  // are 43 by 9.
  kfOverlayTextSize("(00,00)", scale, cw, ch);
  const double cellW = cw + gap, cellH = ch + gap;
  std::vector<const kc_Label*> order;
  for (const kc_Label& l : labels) order.push_back(&l);
  std::stable_sort(order.begin(), order.end(),
                   [](const kc_Label* a, const kc_Label* b) { return a->rank > b->rank; });
  for (const kc_Label* pl : order) {
    const kc_Label& l = *pl;
    if (!l.at.isFinite() || l.text.empty()) continue;
    int w = 0, h = 0;
    kfOverlayTextSize(l.text, scale, w, h);
    // The box is where the text lands: bottom-left aligned at offset (3, -3) display pixels from
    // its point when drawn at this same scale, and padded by gap to the right and below.
    const Box b{l.at.x() + 3.0 * scale, l.at.y() - 3.0 * scale - h, l.at.x() + 3.0 * scale + w + gap,
                l.at.y() - 3.0 * scale + gap};
    // A kept box is filed only under the cell of its top-left corner, so the search takes in one
    // more cell on each side.
    const long cx0 = static_cast<long>(std::floor(b.x0 / cellW)) - 1,
               cx1 = static_cast<long>(std::floor(b.x1 / cellW)) + 1;
    const long cy0 = static_cast<long>(std::floor(b.y0 / cellH)) - 1,
               cy1 = static_cast<long>(std::floor(b.y1 / cellH)) + 1;
    bool free = true;
    for (long cy = cy0; cy <= cy1 && free; ++cy)
      for (long cx = cx0; cx <= cx1 && free; ++cx) {
        const auto it = cells.find({cx, cy});
        if (it == cells.end()) continue;
        for (std::size_t k : it->second) {
          const Box& o = kept[k];
          if (b.x0 < o.x1 && o.x0 < b.x1 && b.y0 < o.y1 && o.y0 < b.y1) {
            free = false;
            break;
          }
        }
      }
    if (!free) continue;
    kept.push_back(b);
    cells[{static_cast<long>(std::floor(b.x0 / cellW)), static_cast<long>(std::floor(b.y0 / cellH))}]
        .push_back(kept.size() - 1);
    overlay.append(
        kcGraphicText(l.text, l.at, color, kcColor(), kcUIFormat(eAlignBottomLeft), kcVector<2>(3, -3)));
  }
}

void kfAddArrow(kcGraphicList& overlay, const kcVector<2>& a, const kcVector<2>& b, const kcColor& color) {
  overlay.append(kcGraphicSimple<kcLineSeg>(kcLineSeg(a, b), color));
  const kcVector<2> d = b - a;
  const double len = d.length();
  if (!(len > 0.0)) return;
  // The head: two strokes a quarter of the arrow long (at most 6 pels), 25 degrees off it.
  const double head = std::min(0.25 * len, 6.0), t = 25.0 * std::numbers::pi / 180.0;
  // Each head stroke is the unit direction turned by plus or minus 25 degrees and drawn back from
  // b: a 40-pel arrow gets 6-pel strokes, an 8-pel one 2-pel strokes. A zero or NaN length returns
  // above with the shaft only.
  const kcVector<2> u = d / len;
  for (double s : {t, -t}) {
    const kcVector<2> r(u.x() * std::cos(s) - u.y() * std::sin(s), u.x() * std::sin(s) + u.y() * std::cos(s));
    overlay.append(kcGraphicSimple<kcLineSeg>(kcLineSeg(b, b - r * head), color));
  }
}

double kfTypicalSpacing(const std::vector<kcVector<2>>& points) {
  // Every k-th point against all points: enough for a median, linear in the points.
  const std::size_t n = points.size(), sample = 256, step = std::max<std::size_t>(1, n / sample);
  std::vector<double> nearest;
  for (std::size_t i = 0; i < n; i += step) {
    double best = HUGE_VAL;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) {
        const double d = (points[j] - points[i]).lengthSq();
        // Coincident points are ignored, so duplicates do not make the spacing 0; a sampled point
        // with no distinct neighbour adds nothing.
        if (d > 0.0) best = std::min(best, d);
      }
    if (std::isfinite(best)) nearest.push_back(std::sqrt(best));
  }
  if (nearest.empty()) return 0.0;
  std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
  return nearest[nearest.size() / 2];
}

double kfRoundScale(double x) {
  if (!(x > 0.0) || !std::isfinite(x)) return 1.0;
  // p is the power of ten at or below x, and 5p, 2p and p are tried in turn with a tiny tolerance:
  // 370 gives 200 and 0.07 gives 0.05.
  const double p = std::pow(10.0, std::floor(std::log10(x)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= x * (1 + 1e-12)) return m * p;
  return p;
}
