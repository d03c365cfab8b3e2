/*
 * Turns a diagnostics recorder into a folder that a browser can open. Each record becomes PNG, SVG
 * and/or text files named by kfDiagFileStem, plus an HTML fragment, and index.html nests these
 * fragments by record level and folds runs of similar records. Sketches are drawn as SVG over the
 * image of the nearest record up to and including their own that has pels. SketchMap carries
 * sketch coordinates to that PNG's pixel grid, and SvgShapes visits each graphic, writing an
 * element and growing a bounding box that sizes views without a background. All names and texts
 * pass through kfEscapeXml, and an optional summary section heads the page.
 */
#include "toolkit/diag/export/export.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>

#include "toolkit/diag/export/imageio.h"
#include "toolkit/std/str.h"

namespace fs = std::filesystem;

// ---- names and escaping ----

std::string kfDiagFileStem(std::size_t index, const std::string& name) {
  std::string safe;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Letters, digits, '-' and '.' are kept; every other byte, including each byte of a multi-byte
    // UTF-8 character, becomes '_'. For example, "Edge 3/4" gives "Edge_3_4".
    char out = alnum || c == '-' ? char(c) : c == '.' ? '.' : '_';
    // Runs of '.' or '_' collapse to one, so no ".." survives and names stay readable,
    // and nothing starts with them.
    if ((out == '.' || out == '_') && (safe.empty() || safe.back() == '.' || safe.back() == '_')) continue;
    safe += out;
    // The name part is capped at 60 characters; the trailing trim below may shorten it further.
    if (safe.size() >= 60) break;
  }
  while (!safe.empty() && (safe.back() == '_' || safe.back() == '.')) safe.pop_back();
  if (safe.empty()) safe = "record";
  // The stem number is 1-based and zero-padded to at least 4 digits. Index 6 with name "x" gives
  // "0007_x"; from index 9999 up the number simply grows wider.
  std::string num = std::to_string(index + 1);
  if (num.size() < 4) num.insert(0, 4 - num.size(), '0');
  return num + "_" + safe;
}

std::string kfEscapeXml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '\t':
        case '\n':
        case '\r':
          out += char(c);
          break;
        default:
          // Other control characters are not allowed in XML.
          if (c < 0x20 || c == 0x7f)
            out += "\xEF\xBF\xBD";
          else
            out += char(c);
      }
      ++i;
      continue;
    }
    // Keep well-formed UTF-8 sequences; replace anything else by U+FFFD so that the SVG
    // files stay well-formed XML.
    std::size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (c >= 0xF5) len = 0;
    bool ok = len > 0 && i + len <= n;
    // Every byte after the lead must have the form 10xxxxxx, and the whole sequence must fit
    // before the end of the text.
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      // Three-byte forms are decoded so that overlong ones (below U+0800) and surrogates are
      // rejected. For example, ED A0 80 decodes to U+D800 and is replaced.
      unsigned cp = (c & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    } else if (ok && len == 4) {
      unsigned cp =
          (c & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
      // Four-byte forms must decode to U+10000..U+10FFFF; F4 90 and above exceed that range.
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(text, i, len);
      i += len;
    } else {
      // Only the lead byte is replaced and scanning resumes at the next byte, so each stray
      // continuation byte that follows gets its own U+FFFD.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

namespace {

// ---- files ----

void writeText(const fs::path& path, const std::string& text) {
  // Binary mode writes the text byte for byte, with no newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw kcBadArgument(path.string() + ": cannot create file");
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing before the check makes a failure while flushing show up as a write error.
  out.close();
  if (!out) throw kcBadArgument(path.string() + ": write error");
}

bool hasPels(const kcDiagRecord& r) {
  return r.hasImage() && r.image().width() > 0 && r.image().height() > 0;
}

// The image as shown: a stretched record maps its darkest..brightest pels to 0..255.
kcPelBuffer<unsigned char> displayImage(const kcDiagRecord& r) {
  const kcPelBuffer<unsigned char>& img = r.image();
  if (!r.imageStretch()) return img;
  // The histogram gives lo and hi, the lowest and highest grey levels that occur; the lookup table
  // then stretches that range linearly to 0..255.
  std::uint32_t hist[256];
  kfPelHistogram(img, hist);
  int lo = 0, hi = 255;
  while (lo < 255 && hist[lo] == 0) ++lo;
  while (hi > 0 && hist[hi] == 0) --hi;
  // An image with a single grey level cannot be stretched and is shown as it is.
  if (hi <= lo) return img;
  std::uint8_t table[256];
  for (int v = 0; v < 256; ++v) {
    // For example, with lo = 2 and hi = 5, values 2, 3, 4, 5 map to 0, 85, 170, 255 (integer
    // division rounds down). Values outside lo..hi are clamped first.
    int t = (std::clamp(v, lo, hi) - lo) * 255 / (hi - lo);
    table[v] = static_cast<std::uint8_t>(t);
  }
  kcPelBuffer<unsigned char> out(img.width(), img.height());
  kfPelMap(img, out, table);
  return out;
}

// The integer zoom at which index.html shows a picture of w x h: small images are
// enlarged to about 600 display pixels, at most 16 times.
int displayZoom(double w, double h) {
  // For example, 100 x 40 gives floor(600 / 100) = 6, a side of 20 gives 30 and is clamped to 16,
  // and a side of 1000 gives 1. A zero or NaN side gives 1.
  const double side = std::max(w, h);
  if (!(side > 0)) return 1;
  return static_cast<int>(std::clamp(std::floor(600.0 / side), 1.0, 16.0));
}

// ---- SVG ----

std::string num(double v) { return kfDbl(v, 3, true); }

// From a sketch's coordinates to SVG user units, which are the pixel coordinates of the
// background PNG (its pixel (i, j) covers [i, i + 1) x [j, j + 1), as in image coordinates).
struct SketchMap {
  kcXform<2> affine;              // applied last
  kcPtrHandle<kc2XformBase> pre;  // client to image for a non-linear client transform

  // Only a client transform without an inverse-free linear form sets pre; shapes under it must be
  // traced point by point instead of transformed as whole elements.
  bool linear() const { return !pre; }
  kcVector<2> operator()(const kcVector<2>& p) const { return affine.mapPoint(pre ? pre->mapPoint(p) : p); }
};

SketchMap makeMap(const kcDiagRecord* bg, int coordinateSystem) {
  SketchMap m;
  // Without a background, the map stays default-constructed.
  if (!bg) return m;
  const kcPelBuffer<unsigned char>& img = bg->image();
  // Shifts by the image's offset so that shapes given in image coordinates land on the PNG's pixel
  // grid.
  const kcXform<2> toPng(kcMatrix<2>(), -img.offset());
  m.affine = toPng;
  if (coordinateSystem != eDiagClientCoords) return m;
  kcPtrHandle<kc2XformBase> c = img.clientFromImageXformBase();
  try {
    if (c->isLinear()) {
      kcXform<2> x = c->linearXform();
      // For a linear client transform, the map inverts client-from-image and then applies the
      // shift. A singular one leaves only the shift, so the shapes are drawn as if they were in
      // image coordinates.
      if (!x.isSingular()) m.affine = toPng * x.inverse();
    } else {
      // For a non-linear client transform, pre maps each client point to image coordinates before
      // the shift.
      m.pre = c->inverseBase();
    }
  } catch (const kcException&) {
    // No inverse: draw the shapes as if in image coordinates rather than not at all.
    m.pre = kcPtrHandle<kc2XformBase>();
  }
  return m;
}

// Writes shapes as SVG elements and tracks the bounding box of what it wrote.
class SvgShapes : public kcGraphicVisitor {
 public:
  SvgShapes(const SketchMap& m, std::ostringstream& out) : map_(m), out_(out) {}

  // The box starts empty (min +inf, max -inf); svgElement reads min > max as "nothing drawn".
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  double maxX = -std::numeric_limits<double>::infinity(), maxY = maxX;

  void visit(const kcGraphicCross& g) override {
    // u is the half-arm along the rotation and v is its perpendicular. Only the arm ends are
    // mapped, so each arm stays a straight segment even under a non-linear map.
    const kcVector<2> u = kcVector<2>::polar(g.size() / 2, g.rotation().toDouble());
    const kcVector<2> v(-u.y(), u.x());
    const kcVector<2>& c = g.center();
    line(map_(c - u), map_(c + u), g.props());
    line(map_(c - v), map_(c + v), g.props());
  }
  void visit(const kcGraphicPointIcon& g) override {
    // The half-size is added after mapping, so the X keeps its size in PNG pixels whatever the
    // sketch transform.
    const kcVector<2> p = map_(g.point());
    const double d = g.halfSize();
    line(p + kcVector<2>(-d, -d), p + kcVector<2>(d, d), g.props());
    line(p + kcVector<2>(-d, d), p + kcVector<2>(d, -d), g.props());
  }
  void visit(const kcGraphicText& g) override {
    if (g.text().empty()) return;
    // The offset is added after mapping, in PNG pixels.
    const kcVector<2> p = map_(g.position()) + g.offset();
    if (!p.isFinite()) return;
    grow(p);
    int a = g.format().alignment();
    // An alignment of 0..8 is read as row * 3 + col: col picks text-anchor and row picks the
    // baseline. For example, 5 gives "end" and "central". Out-of-range values fall back to
    // top-left.
    if (a < 0 || a > 8) a = eAlignTopLeft;
    static const char* anchors[] = {"start", "middle", "end"};
    static const char* baselines[] = {"text-before-edge", "central", "text-after-edge"};
    const int col = a % 3, row = a / 3;
    std::vector<std::string> lines;
    std::string cur;
    for (char ch : g.text()) {
      if (ch == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    lines.push_back(cur);
    const kcUIFont& f = g.format().font();
    out_ << "<text x=\"" << num(p.x()) << "\" y=\"" << num(p.y()) << "\" fill=\"" << g.textColor().hex()
         << "\" stroke=\"" << g.secondColor().hex()
         << "\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\" font-family=\""
         << kfEscapeXml(f.family()) << "\" font-size=\"" << num(f.size()) << "\""
         << (f.bold() ? " font-weight=\"bold\"" : "") << " text-anchor=\"" << anchors[col]
         << "\" dominant-baseline=\"" << baselines[row] << "\">";
    // Centred and bottom-aligned blocks of several lines start higher.
    const double firstDy = -1.2 * double(lines.size() - 1) * row / 2.0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out_ << "<tspan x=\"" << num(p.x()) << "\" dy=\"" << num(i == 0 ? firstDy : 1.2) << "em\">"
           << kfEscapeXml(lines[i]) << "</tspan>";
    }
    out_ << "</text>\n";
  }
  void visit(const kcGraphicSimple<kcLineSeg>& g) override {
    line(map_(g.shape().p1()), map_(g.shape().p2()), g.props());
  }
  void visit(const kcGraphicSimple<kcAffineRectangle>& g) override {
    polygon(kcGenRect(g.shape()), g.props(), g.props().color());
  }
  void visit(const kcGraphicSimple<kcRect>& g) override {
    polygon(kcGenRect(g.shape()), g.props(), g.props().color());
  }
  void visit(const kcGraphicSimple<kcCircle>& g) override {
    const kcCircle& c = g.shape();
    const kcGraphicProps& pr = g.props();
    if (!c.center().isFinite() || !std::isfinite(c.radius()) || c.radius() < 0) return;
    // Under a non-linear map, a circle is drawn as a 64-point polygon traced through the map.
    if (!map_.linear()) {
      // A circle through a non-linear transform: trace its outline.
      std::vector<kcVector<2>> pts;
      for (int i = 0; i < 64; ++i)
        pts.push_back(map_(c.center() + kcVector<2>::polar(c.radius(), 2 * std::numbers::pi * i / 64)));
      polygon(pts, pr, pr.color());
      return;
    }
    const kcMatrix<2>& m = map_.affine.matrix();
    const kcVector<2> centre = map_(c.center());
    if (!centre.isFinite()) return;
    // The box grows by a square whose half-side is the radius times the longer matrix column.
    const double sx = m.column(0).length(), sy = m.column(1).length();
    grow(centre - kcVector<2>(1, 1) * (c.radius() * std::max(sx, sy)));
    grow(centre + kcVector<2>(1, 1) * (c.radius() * std::max(sx, sy)));
    // A uniform positive scale without rotation or shear keeps the shape a circle, so its radius
    // is simply scaled.
    if (m.element(0, 1) == 0 && m.element(1, 0) == 0 && m.element(0, 0) == m.element(1, 1) &&
        m.element(0, 0) > 0) {
      out_ << "<circle cx=\"" << num(centre.x()) << "\" cy=\"" << num(centre.y()) << "\" r=\""
           << num(c.radius() * m.element(0, 0)) << "\"" << stroke(pr) << fill(pr, pr.color()) << "/>\n";
    } else {
      // An ellipse in general: draw the circle in sketch units through the whole map.
      const kcVector<2>& t = map_.affine.trans();
      out_ << "<circle cx=\"" << num(c.center().x()) << "\" cy=\"" << num(c.center().y()) << "\" r=\""
           << num(c.radius()) << "\" transform=\"matrix(" << num(m.element(0, 0)) << " "
           << num(m.element(1, 0)) << " " << num(m.element(0, 1)) << " " << num(m.element(1, 1)) << " "
           << num(t.x()) << " " << num(t.y()) << ")\"" << stroke(pr) << fill(pr, pr.color()) << "/>\n";
    }
  }
  // A filled region uses its own fill colour rather than the stroke colour.
  void visit(const kc_GraphicFilled<kcGenRect>& g) override { polygon(g.region(), g.props(), g.fillColor()); }

 private:
  void grow(const kcVector<2>& p) {
    minX = std::min(minX, p.x());
    minY = std::min(minY, p.y());
    maxX = std::max(maxX, p.x());
    maxY = std::max(maxY, p.y());
  }
  static std::string stroke(const kcGraphicProps& p) {
    // Widths are display pixels: the stroke does not scale with the picture, so lines stay
    // visible when a large image is shown small. Width 0 is the thinnest line.
    std::string s = " stroke=\"" + p.color().hex() + "\" stroke-width=\"" +
                    std::to_string(std::max(p.width(), 1)) + "\" vector-effect=\"non-scaling-stroke\"";
    switch (p.penStyle()) {
      case ePenDash:
        s += " stroke-dasharray=\"6 3\"";
        break;
      case ePenDot:
        s += " stroke-dasharray=\"1 2\"";
        break;
      case ePenDashDot:
        s += " stroke-dasharray=\"6 3 1 3\"";
        break;
      default:
        break;
    }
    return s;
  }
  static std::string fill(const kcGraphicProps& p, const kcColor& c) {
    // The fill is drawn only when the props flag is set, at 35 % opacity.
    return p.flag() ? " fill=\"" + c.hex() + "\" fill-opacity=\"0.35\"" : " fill=\"none\"";
  }
  void line(const kcVector<2>& a, const kcVector<2>& b, const kcGraphicProps& p) {
    // A segment with a non-finite end is skipped and does not grow the box.
    if (!a.isFinite() || !b.isFinite()) return;
    grow(a);
    grow(b);
    out_ << "<line x1=\"" << num(a.x()) << "\" y1=\"" << num(a.y()) << "\" x2=\"" << num(b.x()) << "\" y2=\""
         << num(b.y()) << "\"" << stroke(p) << "/>\n";
  }
  void polygon(const kcGenRect& r, const kcGraphicProps& p, const kcColor& fillColor) {
    std::vector<kcVector<2>> pts;
    for (const kcVector<2>& c : r.corners()) pts.push_back(map_(c));
    polygon(pts, p, fillColor);
  }
  void polygon(const std::vector<kcVector<2>>& pts, const kcGraphicProps& p, const kcColor& fillColor) {
    // Any non-finite corner drops the whole polygon before anything is written.
    for (const kcVector<2>& q : pts)
      if (!q.isFinite()) return;
    out_ << "<polygon points=\"";
    for (std::size_t i = 0; i < pts.size(); ++i) {
      grow(pts[i]);
      out_ << (i ? " " : "") << num(pts[i].x()) << "," << num(pts[i].y());
    }
    out_ << "\"" << stroke(p) << fill(p, fillColor) << "/>\n";
  }

  const SketchMap& map_;
  std::ostringstream& out_;
};

// The <svg> element of a record's sketches over the background record's image (bg may
// be null: the view then fits the shapes).
// With enlarge set, small pictures get an integer zoom so that a person sees their pels.
std::string svgElement(const kcDiagRecord& rec, const kcDiagRecord* bg, const std::string& bgPng,
                       const std::string& extraAttributes, bool enlarge) {
  std::ostringstream body;
  double minX = std::numeric_limits<double>::infinity(), minY = minX;
  double maxX = -minX, maxY = -minX;
  // Each sketch gets its own titled group and its own map, because the coordinate system is chosen
  // per sketch.
  for (const kcDiagRecord::Sketch& s : rec.sketches()) {
    body << "<g><title>" << kfEscapeXml(s.name) << "</title>\n";
    const SketchMap map = makeMap(bg, s.coordinateSystem);
    SvgShapes shapes(map, body);
    std::vector<kcGraphicItem> items = s.graphics.items();
    // Lower layers are written first, so they are drawn underneath. The sort is stable, so equal
    // layers keep their list order.
    std::stable_sort(items.begin(), items.end(),
                     [](const kcGraphicItem& a, const kcGraphicItem& b) { return a.layer < b.layer; });
    for (const kcGraphicItem& it : items)
      if (it.visible && it.graphic) it.graphic->accept(shapes);
    minX = std::min(minX, shapes.minX);
    minY = std::min(minY, shapes.minY);
    maxX = std::max(maxX, shapes.maxX);
    maxY = std::max(maxY, shapes.maxY);
    body << "</g>\n";
  }
  std::ostringstream svg;
  // The view is the background's pixel size. Without a background it is the shapes' box plus a
  // 10-unit margin, and with neither it is 100 x 100 at the origin.
  double x0 = 0, y0 = 0, w = 100, h = 100;
  if (bg) {
    w = bg->image().width();
    h = bg->image().height();
  } else if (minX <= maxX && minY <= maxY) {
    const double margin = 10;
    x0 = minX - margin;
    y0 = minY - margin;
    w = maxX - minX + 2 * margin;
    h = maxY - minY + 2 * margin;
  }
  // The zoom changes only the width and height attributes, while the viewBox stays in PNG pixels.
  // For example, a 50 x 30 image gets zoom 12 and is shown at 600 x 360.
  const double zoom = enlarge ? displayZoom(w, h) : 1;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\""
      << num(w * zoom) << "\" height=\"" << num(h * zoom) << "\" viewBox=\"" << num(x0) << " " << num(y0)
      << " " << num(w) << " " << num(h) << "\"" << extraAttributes << ">\n";
  if (bg) {
    const std::string href = kfEscapeXml(bgPng);
    // Both the SVG 2 href and the older xlink:href are written. The PNG is named relative to the
    // folder, so it must stay next to the SVG, and pixelated rendering shows its pels as blocks.
    svg << "<image x=\"0\" y=\"0\" width=\"" << num(w) << "\" height=\"" << num(h) << "\" href=\"" << href
        << "\" xlink:href=\"" << href
        << "\" preserveAspectRatio=\"none\" style=\"image-rendering:pixelated\"/>\n";
  }
  svg << body.str() << "</svg>\n";
  return svg.str();
}

// ---- HTML ----

const char* kHtmlHead =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>%TITLE%</title>\n<style>\n"
    "body { font-family: sans-serif; background: #202020; color: #e8e8e8; margin: 1em; }\n"
    "ul { list-style: none; padding-left: 1.5em; border-left: 1px solid #555; margin: 0.3em 0; }\n"
    "li { margin: 0.6em 0; }\n"
    ".head { font-size: 1.05em; }\n"
    ".index { color: #999; margin-right: 0.5em; }\n"
    ".name { font-weight: bold; }\n"
    ".files a { color: #8cf; margin-left: 0.6em; font-size: 0.85em; }\n"
    "img, svg { display: block; max-width: 100%; height: auto; margin: 0.3em 0; background: #000;"
    " image-rendering: pixelated; }\n"
    "pre { background: #111; padding: 0.4em; white-space: pre-wrap; margin: 0.3em 0; }\n"
    ".summary { border: 1px solid #555; padding: 0.6em 1em; margin-bottom: 1.5em; }\n"
    ".summary.ok { border-left: 0.5em solid #4c4; }\n"
    ".summary.failed { border-left: 0.5em solid #e44; }\n"
    ".result { font-size: 1.2em; font-weight: bold; }\n"
    ".failed .result { color: #f88; }\n"
    ".facts td { padding: 0.1em 1em 0.1em 0; }\n"
    ".facts td:first-child { color: #aaa; }\n"
    "details > summary { cursor: pointer; }\n"
    ".count { color: #999; font-weight: normal; margin-left: 0.5em; }\n"
    "</style>\n</head>\n<body>\n";

// A record and the records nested under it.
struct Node {
  std::size_t index = 0;
  std::vector<Node> children;
};

// The records as a tree by level. A record more than one level deeper than the one before
// hangs under it all the same.
std::vector<Node> recordTree(const kcDiagObject& diag) {
  std::vector<Node> roots;
  // open is the chain of nodes that can still take children, each paired with its level. The -1
  // sentinel for the roots list is never popped.
  std::vector<std::pair<int, std::vector<Node>*>> open{{-1, &roots}};  // (level, list to append to)
  for (std::size_t i = 0; i < diag.numRecords(); ++i) {
    const int level = std::max(diag.diagRecord(i).level(), 0);
    while (open.size() > 1 && open.back().first >= level) open.pop_back();
    std::vector<Node>& list = *open.back().second;
    list.push_back({i, {}});
    open.push_back({level, &list.back().children});
  }
  return roots;
}

// Groups fold only runs this long: two similar records read well one after the other.
constexpr std::size_t kMinGroup = 3;

struct HtmlWriter {
  const kcDiagObject& diag;
  const std::vector<std::string>& fragments;  // per record: head, picture, text
  std::ostringstream& html;

  // The key is the record name with its numbers turned into '#', plus which parts the record has.
  // For example, "edge 1" and "edge 2", both with pels and nothing else, share the key "edge #|i".
  std::string key(const Node& n) const {
    const kcDiagRecord& r = diag.diagRecord(n.index);
    return kfDiagGroupKey(r.recordAnnotation()) + (hasPels(r) ? "|i" : "|") +
           (r.sketches().empty() ? "" : "s") + (r.text().empty() ? "" : "t");
  }

  void list(const std::vector<Node>& nodes) {
    for (std::size_t i = 0; i < nodes.size();) {
      std::size_t j = i + 1;
      const std::string k = key(nodes[i]);
      while (j < nodes.size() && key(nodes[j]) == k) ++j;
      // A run of at least kMinGroup records folds into a details element labelled with its first
      // and last record numbers. Shorter runs are listed plainly.
      if (j - i >= kMinGroup) {
        const std::string& name = diag.diagRecord(nodes[i].index).recordAnnotation();
        html << "<li><details><summary><span class=\"index\">" << (nodes[i].index + 1) << "&ndash;"
             << (nodes[j - 1].index + 1) << "</span><span class=\"name\">"
             << kfEscapeXml(kfDiagGroupKey(name)) << "</span><span class=\"count\">" << (j - i)
             << " records</span></summary>\n<ul>\n";
        for (std::size_t m = i; m < j; ++m) item(nodes[m]);
        html << "</ul></details></li>\n";
      } else {
        for (std::size_t m = i; m < j; ++m) item(nodes[m]);
      }
      i = j;
    }
  }

  void item(const Node& n) {
    // The fragment opens the <li>; children go into a nested list before it is closed here.
    html << fragments[n.index];
    if (!n.children.empty()) {
      html << "<ul>\n";
      list(n.children);
      html << "</ul>\n";
    }
    html << "</li>\n";
  }
};

void writeSummary(std::ostringstream& html, const kcDiagSummary& s, const fs::path& root) {
  html << "<section class=\"summary " << (s.failed ? "failed" : "ok") << "\">\n<h1>" << kfEscapeXml(s.title)
       << "</h1>\n<p class=\"result\">" << (s.failed ? "Failed: " : "Found: ") << kfEscapeXml(s.result)
       << "</p>\n";
  if (!s.facts.empty()) {
    html << "<table class=\"facts\">\n";
    for (const auto& [name, value] : s.facts)
      html << "<tr><td>" << kfEscapeXml(name) << "</td><td>" << kfEscapeXml(value) << "</td></tr>\n";
    html << "</table>\n";
  }
  // The summary image is written as summary.png and acts as its own background. Its overlay is
  // drawn in image coordinates and is not enlarged.
  if (s.image.isBound() && s.image.width() > 0 && s.image.height() > 0) {
    kcDiagRecord picture;
    picture.image(s.image, false);
    picture.sketch(s.overlay, eDiagImageCoords, "what was found");
    kfWritePng((root / "summary.png").string(), s.image);
    html << svgElement(picture, &picture, "summary.png", " class=\"overlay\"", false);
  }
  html << "</section>\n";
}

}  // namespace

std::string kfDiagGroupKey(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto digit = [&](std::size_t k) { return k < name.size() && name[k] >= '0' && name[k] <= '9'; };
    // A '+' or '-' counts as a sign only when a digit, or '.' then a digit, follows. Otherwise it
    // stays text, as in "a-b".
    const bool sign =
        (name[i] == '-' || name[i] == '+') && (digit(i + 1) || (name[i + 1] == '.' && digit(i + 2)));
    // Each number (an optional sign, digits, then an optional fraction, or a leading '.' and
    // digits) becomes one '#'. For example, "step -2.5 at 10" becomes "step # at #".
    if (digit(i) || sign || (name[i] == '.' && digit(i + 1))) {
      std::size_t k = sign ? i + 1 : i;
      while (digit(k)) ++k;
      if (k < name.size() && name[k] == '.' && digit(k + 1)) {
        ++k;
        while (digit(k)) ++k;
      }
      out += '#';
      i = k;
    } else {
      out += name[i++];
    }
  }
  return out;
}

void kfDiagExport(const kcDiagObject& diag, const std::string& dir, const kcDiagSummary* summary) {
  const fs::path root(dir);
  std::error_code ec;
  // The error_code overload turns any failure into kcBadArgument naming the folder; an existing
  // folder is accepted.
  fs::create_directories(root, ec);
  if (ec || !fs::is_directory(root)) throw kcBadArgument(dir + ": cannot create folder");

  // Files and the HTML of each record, in record order (a sketch is drawn over the image of
  // the nearest record before it that has one).
  std::vector<std::string> fragments(diag.numRecords());
  // The background carries forward. Each record with pels becomes the background for its own
  // sketches and for those of the records after it, until another record with pels replaces it.
  const kcDiagRecord* background = nullptr;
  std::string backgroundPng;
  for (std::size_t i = 0; i < diag.numRecords(); ++i) {
    const kcDiagRecord& rec = diag.diagRecord(i);
    const std::string stem = kfDiagFileStem(i, rec.recordAnnotation());
    std::vector<std::string> files;

    if (hasPels(rec)) {
      kfWritePng((root / (stem + ".png")).string(), displayImage(rec));
      background = &rec;
      backgroundPng = stem + ".png";
      files.push_back(backgroundPng);
    }
    std::string svg;
    if (!rec.sketches().empty()) {
      // The page's inline SVG is enlarged and carries a class. The .svg file is written separately
      // at natural size with an XML declaration.
      svg = svgElement(rec, background, backgroundPng, " class=\"sketch\"", true);
      writeText(root / (stem + ".svg"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                                            svgElement(rec, background, backgroundPng, "", false));
      files.push_back(stem + ".svg");
    }
    // Records with neither image nor sketches also get a .txt file, even an empty one.
    const bool textRecord = !rec.text().empty() || (!rec.hasImage() && rec.sketches().empty());
    if (textRecord) {
      writeText(root / (stem + ".txt"), rec.text());
      files.push_back(stem + ".txt");
    }

    std::ostringstream f;
    f << "<li id=\"r" << (i + 1) << "\"><div class=\"head\"><span class=\"index\">" << (i + 1)
      << "</span><span class=\"name\">" << kfEscapeXml(rec.recordAnnotation())
      << "</span><span class=\"files\">";
    for (const std::string& file : files)
      f << "<a href=\"" << kfEscapeXml(file) << "\">" << kfEscapeXml(file) << "</a>";
    f << "</span></div>\n";
    // A record with sketches is shown by its SVG, which already holds the background; a record
    // with pels alone is shown by an <img> zoomed like the SVGs.
    if (!svg.empty()) {
      f << svg;
    } else if (hasPels(rec)) {
      const int w = rec.image().width(), h = rec.image().height(), zoom = displayZoom(w, h);
      f << "<img src=\"" << kfEscapeXml(stem + ".png") << "\" width=\"" << w * zoom << "\" height=\""
        << h * zoom << "\" alt=\"" << kfEscapeXml(rec.recordAnnotation()) << "\">\n";
    }
    if (!rec.text().empty()) f << "<pre>" << kfEscapeXml(rec.text()) << "</pre>\n";
    fragments[i] = f.str();
  }

  std::ostringstream html;
  std::string head = kHtmlHead;
  const std::string title = summary && !summary->title.empty() ? summary->title : "Diagnostics";
  // Only the first %TITLE% is replaced, and the title is escaped first.
  head.replace(head.find("%TITLE%"), 7, kfEscapeXml(title));
  html << head;
  if (summary) writeSummary(html, *summary, root);
  html << (summary ? "<h2>Diagnostics</h2>\n" : "<h1>Diagnostics</h1>\n");
  html << "<p>" << diag.numRecords() << " records</p>\n<ul class=\"records\">\n";
  HtmlWriter w{diag, fragments, html};
  // Records are written as a tree by level, with similar sibling runs folded.
  w.list(recordTree(diag));
  html << "</ul>\n</body>\n</html>\n";
  writeText(root / "index.html", html.str());
}
