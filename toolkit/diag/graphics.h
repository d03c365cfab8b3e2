// Diagnostic graphics: colours, drawing properties, shapes, graphic lists and the tablet
// that composes a sketch.
//
// Shapes are small immutable values held through reference-counted handles, so graphic
// lists copy cheaply and behave as values (an appended shape is never changed again).
// Everything a display or an exporter needs is reachable: the shape's kind through
// kcGraphicVisitor, its geometry through the concrete class, and its colour, width and
// pen style through props(). Coordinates are those of the sketch's coordinate system
// (see kcDiagRecord::sketch); lengths such as line widths and icon sizes are in display
// pixels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "toolkit/std/angle.h"
#include "toolkit/std/exception.h"
#include "toolkit/std/line.h"
#include "toolkit/std/ptrhandle.h"
#include "toolkit/std/rect.h"
#include "toolkit/std/vector.h"

// An opaque RGB colour.
class kcColor {
 public:
  constexpr kcColor() = default;  // black
  constexpr kcColor(std::uint8_t r, std::uint8_t g, std::uint8_t b) : r_(r), g_(g), b_(b) {}
  constexpr std::uint8_t r() const { return r_; }
  constexpr std::uint8_t g() const { return g_; }
  constexpr std::uint8_t b() const { return b_; }
  // "#rrggbb", the form HTML and SVG take.
  std::string hex() const;
  constexpr bool operator==(const kcColor& o) const { return r_ == o.r_ && g_ == o.g_ && b_ == o.b_; }
  constexpr bool operator!=(const kcColor& o) const { return !(*this == o); }

  // The fixed colours of the display library.
  static const kcColor redColor;
  static const kcColor blueColor;
  static const kcColor greenColor;
  static const kcColor yellowColor;
  static const kcColor cyanColor;
  static const kcColor magentaColor;
  static const kcColor purpleColor;
  static const kcColor orangeColor;
  static const kcColor whiteColor;
  static const kcColor greyColor;
  // The colour of things that passed a check (a light green, distinct from greenColor).
  static const kcColor passColor;

 private:
  std::uint8_t r_ = 0, g_ = 0, b_ = 0;
};

inline constexpr kcColor kcColor::redColor{255, 0, 0};
inline constexpr kcColor kcColor::blueColor{0, 0, 255};
inline constexpr kcColor kcColor::greenColor{0, 200, 0};
inline constexpr kcColor kcColor::yellowColor{255, 255, 0};
inline constexpr kcColor kcColor::cyanColor{0, 255, 255};
inline constexpr kcColor kcColor::magentaColor{255, 0, 255};
inline constexpr kcColor kcColor::purpleColor{128, 0, 160};
inline constexpr kcColor kcColor::orangeColor{255, 140, 0};
inline constexpr kcColor kcColor::whiteColor{255, 255, 255};
inline constexpr kcColor kcColor::greyColor{128, 128, 128};
inline constexpr kcColor kcColor::passColor{96, 255, 96};

// Pen styles of kcGraphicProps.
enum kePenStyle : int {
  ePenSolid = 0,    // continuous line
  ePenDash = 1,     // long dashes
  ePenDot = 2,      // dots
  ePenDashDot = 3,  // dash, dot, dash
};

// How a shape is drawn: outline colour, outline width in display pixels, pen style
// (kePenStyle) and the fill flag. With the flag set, closed shapes (rectangles, circles)
// are also filled, translucently, with the colour; open shapes ignore it.
class kcGraphicProps {
 public:
  kcGraphicProps() = default;  // green, width 1, solid, not filled
  explicit kcGraphicProps(const kcColor& color, int width = 1, int penStyle = ePenSolid, bool flag = false)
      : color_(color), width_(width), penStyle_(penStyle), flag_(flag) {}

  const kcColor& color() const { return color_; }
  void color(const kcColor& c) { color_ = c; }
  int width() const { return width_; }
  void width(int w) { width_ = w; }
  int penStyle() const { return penStyle_; }
  void penStyle(int s) { penStyle_ = s; }
  bool flag() const { return flag_; }
  void flag(bool f) { flag_ = f; }
  bool operator==(const kcGraphicProps& o) const {
    return color_ == o.color_ && width_ == o.width_ && penStyle_ == o.penStyle_ && flag_ == o.flag_;
  }

 private:
  kcColor color_ = kcColor::greenColor;
  int width_ = 1;
  int penStyle_ = ePenSolid;
  bool flag_ = false;
};

// Where a text sits relative to its anchor point: the point is the text box's
// upper-left corner for eAlignTopLeft, its centre for eAlignCenter, and so on.
enum keAlignment : int {
  eAlignTopLeft = 0,
  eAlignTopCenter = 1,
  eAlignTopRight = 2,
  eAlignCenterLeft = 3,
  eAlignCenter = 4,
  eAlignCenterRight = 5,
  eAlignBottomLeft = 6,
  eAlignBottomCenter = 7,
  eAlignBottomRight = 8,
};

// A font: family name (a CSS family such as "sans-serif" or "monospace"), size in
// display pixels and weight.
class kcUIFont {
 public:
  kcUIFont() = default;  // the default font: sans-serif, 12 pixels, normal weight
  kcUIFont(std::string family, double size, bool bold = false)
      : family_(std::move(family)), size_(size), bold_(bold) {}
  const std::string& family() const { return family_; }
  double size() const { return size_; }
  bool bold() const { return bold_; }
  bool operator==(const kcUIFont& o) const {
    return family_ == o.family_ && size_ == o.size_ && bold_ == o.bold_;
  }

 private:
  std::string family_ = "sans-serif";
  double size_ = 12.0;
  bool bold_ = false;
};

// Text layout: alignment (keAlignment) and font.
class kcUIFormat {
 public:
  kcUIFormat() = default;  // eAlignTopLeft, default font
  explicit kcUIFormat(int alignment, const kcUIFont& font = kcUIFont()) : align_(alignment), font_(font) {}
  int alignment() const { return align_; }
  void alignment(int a) { align_ = a; }
  const kcUIFont& font() const { return font_; }
  void font(const kcUIFont& f) { font_ = f; }
  bool operator==(const kcUIFormat& o) const { return align_ == o.align_ && font_ == o.font_; }

 private:
  int align_ = eAlignTopLeft;
  kcUIFont font_;
};

// A circle.
class kcCircle {
 public:
  kcCircle() = default;  // unit circle at the origin
  kcCircle(const kcVector<2>& center, double radius) : c_(center), r_(radius) {}
  const kcVector<2>& center() const { return c_; }
  void center(const kcVector<2>& c) { c_ = c; }
  double radius() const { return r_; }
  void radius(double r) { r_ = r; }
  bool operator==(const kcCircle& o) const { return c_ == o.c_ && r_ == o.r_; }

 private:
  kcVector<2> c_;
  double r_ = 1.0;
};

// A general rectangle: four corners in order around the outline. It is the region
// form in which filled rectangles (axis-aligned or oriented) are painted.
class kcGenRect {
 public:
  kcGenRect() = default;
  explicit kcGenRect(const kcRect& r) : c_{r.ul(), r.ur(), r.lr(), r.ll()} {}
  explicit kcGenRect(const kcAffineRectangle& r)
      : c_{r.cornerPo(), r.cornerPx(), r.cornerPopp(), r.cornerPy()} {}
  const std::array<kcVector<2>, 4>& corners() const { return c_; }
  bool operator==(const kcGenRect& o) const { return c_ == o.c_; }

 private:
  std::array<kcVector<2>, 4> c_{};
};

class kcGraphicVisitor;

// Base of every shape of a graphic list. Immutable once handed to a handle; copies
// start unreferenced.
class kcGraphic {
 public:
  virtual ~kcGraphic();
  const kcGraphicProps& props() const { return props_; }
  // Calls the visitor's overload for the dynamic type.
  virtual void accept(kcGraphicVisitor& v) const = 0;
  virtual kcGraphic* clone() const = 0;
  // The same shape with other properties.
  kcGraphic* cloneWithProps(const kcGraphicProps& p) const {
    kcGraphic* g = clone();
    g->props_ = p;
    return g;
  }

  // Reference counting for kcPtrHandle.
  void addRef() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  bool release() const { return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 protected:
  kcGraphic() = default;
  explicit kcGraphic(const kcGraphicProps& p) : props_(p) {}
  kcGraphic(const kcGraphic& o) : props_(o.props_) {}
  kcGraphic& operator=(const kcGraphic& o) {
    props_ = o.props_;
    return *this;
  }

 private:
  kcGraphicProps props_;
  mutable std::atomic<long> refs_{0};
};

using kcGraphicHandle = kcPtrHandle<const kcGraphic>;

// A cross of two bars of length size() (so arms of size() / 2) through the centre, the
// first bar turned by rotation() from the x axis.
class kcGraphicCross : public kcGraphic {
 public:
  kcGraphicCross(const kcVector<2>& center, double size, kcRadian rotation, const kcGraphicProps& p)
      : kcGraphic(p), c_(center), size_(size), rot_(rotation) {}
  kcGraphicCross(const kcVector<2>& center, double size, kcRadian rotation, const kcColor& color)
      : kcGraphicCross(center, size, rotation, kcGraphicProps(color)) {}
  const kcVector<2>& center() const { return c_; }
  double size() const { return size_; }
  kcRadian rotation() const { return rot_; }
  void accept(kcGraphicVisitor& v) const override;
  kcGraphic* clone() const override { return new kcGraphicCross(*this); }
  bool operator==(const kcGraphicCross& o) const {
    return props() == o.props() && c_ == o.c_ && size_ == o.size_ && rot_ == o.rot_;
  }

 private:
  kcVector<2> c_;
  double size_;
  kcRadian rot_;
};

// A point marked by a small icon (a diagonal cross) whose half-size is in display
// pixels, so it stays visible whatever the zoom.
class kcGraphicPointIcon : public kcGraphic {
 public:
  explicit kcGraphicPointIcon(const kcVector<2>& point, const kcGraphicProps& p = kcGraphicProps(),
                              double halfSize = 3.0)
      : kcGraphic(p), p_(point), half_(halfSize) {}
  kcGraphicPointIcon(const kcVector<2>& point, const kcColor& color, double halfSize = 3.0)
      : kcGraphicPointIcon(point, kcGraphicProps(color), halfSize) {}
  const kcVector<2>& point() const { return p_; }
  double halfSize() const { return half_; }
  void accept(kcGraphicVisitor& v) const override;
  kcGraphic* clone() const override { return new kcGraphicPointIcon(*this); }
  bool operator==(const kcGraphicPointIcon& o) const {
    return props() == o.props() && p_ == o.p_ && half_ == o.half_;
  }

 private:
  kcVector<2> p_;
  double half_;
};

// A text at a position. The text colour is the fill of the glyphs (also props().color());
// the second colour is a halo drawn around the glyphs so the text reads over any image.
// The offset (display pixels) moves the text away from its anchor, for instance so a
// label does not hide the point it names.
class kcGraphicText : public kcGraphic {
 public:
  kcGraphicText(std::string text, const kcVector<2>& position, const kcColor& textColor,
                const kcColor& secondColor, const kcUIFormat& format = kcUIFormat(),
                const kcVector<2>& offset = {})
      : kcGraphic(kcGraphicProps(textColor)),
        text_(std::move(text)),
        pos_(position),
        second_(secondColor),
        format_(format),
        offset_(offset) {}
  const std::string& text() const { return text_; }
  const kcVector<2>& position() const { return pos_; }
  const kcColor& textColor() const { return props().color(); }
  const kcColor& secondColor() const { return second_; }
  const kcUIFormat& format() const { return format_; }
  const kcVector<2>& offset() const { return offset_; }
  void accept(kcGraphicVisitor& v) const override;
  kcGraphic* clone() const override { return new kcGraphicText(*this); }
  bool operator==(const kcGraphicText& o) const {
    return props() == o.props() && text_ == o.text_ && pos_ == o.pos_ && second_ == o.second_ &&
           format_ == o.format_ && offset_ == o.offset_;
  }

 private:
  std::string text_;
  kcVector<2> pos_;
  kcColor second_;
  kcUIFormat format_;
  kcVector<2> offset_;
};

// A geometric shape drawn as its outline: kcLineSeg, kcAffineRectangle, kcRect, kcCircle.
template <class Shape>
class kcGraphicSimple : public kcGraphic {
 public:
  explicit kcGraphicSimple(const Shape& s, const kcGraphicProps& p = kcGraphicProps())
      : kcGraphic(p), s_(s) {}
  kcGraphicSimple(const Shape& s, const kcColor& color) : kcGraphicSimple(s, kcGraphicProps(color)) {}
  const Shape& shape() const { return s_; }
  void accept(kcGraphicVisitor& v) const override;
  kcGraphic* clone() const override { return new kcGraphicSimple(*this); }
  bool operator==(const kcGraphicSimple& o) const { return props() == o.props() && s_ == o.s_; }

 private:
  Shape s_;
};

// The part of a fillable shape that painting needs: its region in the Fill form and
// the fill colour. With props().flag() set the region is filled with fillColor().
template <class Fill>
class kc_GraphicFilled : public kcGraphic {
 public:
  virtual Fill region() const = 0;
  const kcColor& fillColor() const { return fill_; }

 protected:
  kc_GraphicFilled(const kcGraphicProps& p, const kcColor& fill) : kcGraphic(p), fill_(fill) {}

 private:
  kcColor fill_;
};

// A shape that can be filled: outline drawn with props(), interior (when props().flag()
// is set) painted as the Fill region built from the shape, in fillColor() (by default the
// outline colour).
template <class Shape, class Fill>
class kcGraphicWithFill : public kc_GraphicFilled<Fill> {
 public:
  explicit kcGraphicWithFill(const Shape& s, const kcGraphicProps& p = kcGraphicProps())
      : kc_GraphicFilled<Fill>(p, p.color()), s_(s) {}
  kcGraphicWithFill(const Shape& s, const kcGraphicProps& p, const kcColor& fillColor)
      : kc_GraphicFilled<Fill>(p, fillColor), s_(s) {}
  const Shape& shape() const { return s_; }
  Fill region() const override { return Fill(s_); }
  void accept(kcGraphicVisitor& v) const override;
  kcGraphic* clone() const override { return new kcGraphicWithFill(*this); }
  bool operator==(const kcGraphicWithFill& o) const {
    return this->props() == o.props() && this->fillColor() == o.fillColor() && s_ == o.s_;
  }

 private:
  Shape s_;
};

// One overload per kind of shape. A kcGraphicSimple of a shape without an overload
// does not compile, so every shape that can be drawn can also be exported.
class kcGraphicVisitor {
 public:
  virtual ~kcGraphicVisitor();
  virtual void visit(const kcGraphicCross& g) = 0;
  virtual void visit(const kcGraphicPointIcon& g) = 0;
  virtual void visit(const kcGraphicText& g) = 0;
  virtual void visit(const kcGraphicSimple<kcLineSeg>& g) = 0;
  virtual void visit(const kcGraphicSimple<kcAffineRectangle>& g) = 0;
  virtual void visit(const kcGraphicSimple<kcRect>& g) = 0;
  virtual void visit(const kcGraphicSimple<kcCircle>& g) = 0;
  // Every kcGraphicWithFill<Shape, kcGenRect>.
  virtual void visit(const kc_GraphicFilled<kcGenRect>& g) = 0;
};

template <class Shape>
void kcGraphicSimple<Shape>::accept(kcGraphicVisitor& v) const {
  v.visit(*this);
}

template <class Shape, class Fill>
void kcGraphicWithFill<Shape, Fill>::accept(kcGraphicVisitor& v) const {
  v.visit(static_cast<const kc_GraphicFilled<Fill>&>(*this));
}

// A new handle to a copy of the graphic.
template <class G>
kcGraphicHandle kfGraphicHandle(const G& g) {
  static_assert(std::is_base_of_v<kcGraphic, G>, "kfGraphicHandle takes a kcGraphic");
  return kcGraphicHandle(new G(g));
}

// One entry of a graphic list: the shape, whether it is shown, and its layer (lower
// layers are drawn first, so higher ones cover them).
struct kcGraphicItem {
  kcGraphicHandle graphic;
  bool visible = true;
  int layer = 0;
};

// An ordered list of shapes; drawing follows the list order. Copies share the (immutable)
// shapes.
class kcGraphicList {
 public:
  // Appends a shape; visible false keeps it in the list but hidden. A null handle is a
  // kcBadArgument.
  void append(const kcGraphicHandle& g, bool visible = true) { append(g, visible, 0); }
  void append(const kcGraphicHandle& g, bool visible, int layer);
  template <class G, class = std::enable_if_t<std::is_base_of_v<kcGraphic, G>>>
  void append(const G& g, bool visible = true) {
    append(kfGraphicHandle(g), visible, 0);
  }
  const std::vector<kcGraphicItem>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reset() { items_.clear(); }

 private:
  std::vector<kcGraphicItem> items_;
};

// A drawing surface that collects shapes with their properties and layers and hands them
// back as a sketch (a graphic list ordered by layer, draw order kept within a layer).
class kcUITablet {
 public:
  // Draws a geometric shape (kcLineSeg, kcAffineRectangle, kcRect, kcCircle) or a copy of
  // a graphic with the given properties.
  template <class S>
  void draw(const S& shape, const kcGraphicProps& props, int layer = 0) {
    if constexpr (std::is_base_of_v<kcGraphic, S>) {
      add(kcGraphicHandle(shape.cloneWithProps(props)), layer);
    } else {
      add(kcGraphicHandle(new kcGraphicSimple<S>(shape, props)), layer);
    }
  }
  // Draws a graphic with its own properties.
  void draw(const kcGraphicHandle& g, int layer = 0) { add(g, layer); }
  kcGraphicList sketch() const;
  void reset() { items_.reset(); }

 private:
  void add(const kcGraphicHandle& g, int layer) { items_.append(g, true, layer); }
  kcGraphicList items_;
};
