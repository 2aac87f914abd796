// The drawing functions: frames and glyphs against pixel models written per pixel from their
// descriptions, shadowed text by its relation to the plain text, fills.
#include "framework/myDraw.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "../../tests/test_support.h"
#include "draw_support.h"
#include "framework/myStyle.h"

namespace {

// The six colours differ from one another, so every pixel read back shows where it came from:
// kBack is canvas the call left alone, and kOutside is passed to PaintFrame as the parent face and
// shows up wherever a frame leaves a gap, such as line corners or the area under a drop shadow.
constexpr COLORREF kBack = 0x123456;     // canvas before drawing
constexpr COLORREF kOutside = 0xC0C0C0;  // the parent's face
constexpr COLORREF kFace = 0x4080C0;
constexpr COLORREF kTextBack = 0x00C000;
constexpr COLORREF kText = 0xFFFFFF;
constexpr COLORREF kLine = 0x0000FF;

struct FrameValues {
  // Nine style values handed to the drawing calls and indexed through the kStyle constants. The
  // tests pass shade 100 to FramePixel, the same value this array holds at index 6.
  int32_t v[9] = {int32_t(kFace), int32_t(kTextBack), int32_t(kText), 0x888888, 0, 0, 100, 0,
                  int32_t(kLine)};
};

// ---- Frame model -------------------------------------------------------------------------------

// Expected colour of pixel (X, Y) of a W x H frame of the given kind and width, or kBack where
// the frame leaves the canvas alone. Each pixel is classified by its distance to the edges.
COLORREF FramePixel(int kind, int w, int shade, COLORREF line, int W, int H, int X, int Y) {
  // Ring index of the pixel: its distance to the nearest edge. For W=14, H=11 and pixel (2, 9)
  // that is min(2, 9, 11, 1) = 1, so the pixel is in ring 1.
  const int d = std::min(std::min(X, Y), std::min(W - 1 - X, H - 1 - Y));
  // In the same example H-1-Y = 1 equals d, so (2, 9) lies on the bottom side of ring 1, and the
  // sunken and raised models invert its shading.
  const bool farSide = W - 1 - X == d || H - 1 - Y == d;  // right or bottom edge of its ring
  // Shade step per ring as a fraction of full intensity. With shade 100 and w=2, s = 100/510,
  // about 0.196, and ring i is shaded by i*s.
  const double s = double(shade) / (w * 255.0);
  auto light = [&](double k) { return ShadeColourByFactor(kFace, k); };
  auto dark = [&](double k) { return ShadeColourByFactor(kFace, -k); };
  auto sunken = [&](int i) { return farSide ? light(i * s) : dark(i * s); };
  // raised counts from the outside in, so the outermost ring gets the strongest factor. With w=3,
  // ring 1 is shaded by 3s and ring 3 by s, whereas sunken gives ring 1 s and ring 3 3s.
  auto raised = [&](int i) { return farSide ? dark((w - i + 1) * s) : light((w - i + 1) * s); };
  auto cornerOf = [&](int left, int top, int right, int bottom) {  // inclusive ring bounds
    // True only at the four corner pixels of the given rectangle. The line kinds leave these
    // pixels as kOutside.
    return (X == left || X == right) && (Y == top || Y == bottom);
  };
  // The bottom-right pixel of the whole frame, which every shadowed kind leaves as the parent
  // face.
  const bool farCorner = X == W - 1 && Y == H - 1;
  // Black drop shadow of a ring's bottom and right edges, shifted by 1..n.
  auto shadowOf = [&](int left, int top, int right, int bottom, int n) {
    // Row bottom+j is covered from left+j to right+j, and column right+j from top+j to bottom+j,
    // for j = 1..n. With bounds (1, 1, 12, 9) and n=1, that is row 10 at X 2..13 and column 13 at
    // Y 2..10.
    const int jb = Y - bottom, jr = X - right;
    return (jb >= 1 && jb <= n && X >= left + jb && X <= right + jb) ||
           (jr >= 1 && jr <= n && Y >= top + jr && Y <= bottom + jr);
  };
  // The line kinds draw their single line on ring w-1, leaving the outer rings as the parent face.
  const int q = w - 1;
  switch (kind) {
    case kFrameFlat:
      // Only the outer ring is drawn, lightened by one step whatever the width, which matches
      // FrameInset's inset of 1.
      return d == 0 ? light(s) : kBack;
    case kFrameSunken:
      return d < w ? sunken(d + 1) : kBack;
    case kFrameRaised:
      return d < w ? raised(d + 1) : kBack;
    case kFrameThinSunken:
      return d == 0 ? sunken(1) : kBack;
    case kFrameLine:
    case kFrameLineShadow:
      if (kind == kFrameLineShadow) {
        if (farCorner) return kOutside;
        // The shadow is tested before the ring, so a shadow pixel wins over the kOutside rings
        // that it overlaps.
        if (shadowOf(q, q, W - 1 - q, H - 1 - q, q)) return 0;
      }
      // Rings outside the line are the parent face, the line ring is the line colour except at its
      // corners, and everything inside is untouched.
      if (d < q) return kOutside;
      if (d == q) return cornerOf(q, q, W - 1 - q, H - 1 - q) ? kOutside : line;
      return kBack;
    case kFrameShadow:
      if (farCorner) return kOutside;
      if (shadowOf(w, w, W - 1 - w, H - 1 - w, w)) return 0;
      return d < w ? kOutside : kBack;
    case kFrameRidge:
      // A ridge is w raised rings outside w sunken rings, so it is 2w deep, as FrameInset expects.
      if (d < w) return raised(d + 1);
      return d < 2 * w ? sunken(d - w + 1) : kBack;
    case kFrameBlank:
      return d < w ? kOutside : kBack;
    case kFrameFace:
      return d < w ? kFace : kBack;
    case kFrameBox: {
      // The box is a line rectangle from (w-1, w-1) to (W-2, H-w). Below it lie w-1 shifted black
      // rows, and its last canvas column is black, so the box and its shadow fill the frame's full
      // width.
      const int top = w - 1, left = w - 1, bottom = H - w, right = W - 2;
      if (farCorner) return kOutside;
      if (X == W - 1 && Y >= w + 1 && Y <= H - 2) return 0;
      const int j = Y - bottom;
      if (j >= 1 && j <= w - 1 && X >= left + j && X <= right - 1) return 0;
      // A band of kTextBack inside the right line, w-2 columns wide. It is empty for w below 3.
      // For w=4 it covers X = W-4..W-3.
      if (X >= W - w && X <= right - 1 && Y >= w && Y <= H - 1 - w) return kTextBack;
      // The box's bottom-right corner is black, and this check comes before the edge checks, which
      // leave corners out.
      if (X == right && Y == bottom) return 0;
      if ((Y == top || Y == bottom) && X > left && X < right) return line;
      if ((X == left || X == right) && Y > top && Y < bottom) return line;
      return d < w ? kOutside : kBack;
    }
    case kFrameLineShadowLeft: {
      // Unlike the other line kinds, the ring starts at column 0, so FrameInset gives this kind a
      // left inset of 1 rather than w.
      const int right = W - w, bottom = H - w;  // the ring spans columns 0..right, rows q..bottom
      if (farCorner) return kOutside;
      if (shadowOf(0, q, right, bottom, q)) return 0;
      if (Y < q || Y > bottom || X > right) return kOutside;
      const bool onRing = X == 0 || X == right || Y == q || Y == bottom;
      if (!onRing) return kBack;
      return cornerOf(0, q, right, bottom) ? kOutside : line;
    }
    case kFrameTextBack:
      if (d >= w) return kBack;
      // The corner test comes before the d == 0 test. With w=1, q is 0, so the outer ring's
      // corners become kOutside instead of line.
      if (d == q && cornerOf(q, q, W - 1 - q, H - 1 - q)) return kOutside;
      return d == 0 ? line : kTextBack;
  }
  // Kinds with no case, such as none, round or an unknown value, leave the whole canvas untouched
  // in the model.
  return kBack;
}

// Rectangle left inside the frame: insets left, top, right, bottom.
RECT FrameInset(int kind, int w) {
  // How far PaintFrame is expected to move each side of the rectangle inwards. Flat and thin
  // sunken always move by 1, a ridge by 2w, and line-shadow-left by 1 on the left.
  switch (kind) {
    case kFrameFlat:
    case kFrameThinSunken: return {1, 1, 1, 1};
    case kFrameRound: return {0, 0, 0, 0};
    case kFrameRidge: return {2 * w, 2 * w, 2 * w, 2 * w};
    case kFrameLineShadowLeft: return {1, w, w, w};
    default: return {w, w, w, w};
  }
}

struct FrameCase {
  // The frame kind, the frame width, and the rectangle's width and height.
  int kind, width, w, h;
};

TEST(Frame, KindsMatchTheModel) {
  std::vector<FrameCase> cases;
  for (int kind : {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})
    for (int width : {1, 2, 3, 4}) cases.push_back({kind, width, 14, 11});
  cases.push_back({7, 3, 7, 5});   // barely wider than the frame
  cases.push_back({12, 5, 20, 16});
  for (const auto& c : cases) {
    const int left = 3, top = 2;
    // The canvas has a margin of 3 columns at each side and 2 rows at top and bottom, so any ink
    // outside the rectangle shows up as a non-kBack pixel.
    TmyBitmap32 canvas(c.w + 6, c.h + 4);
    FillCanvas(canvas, kBack);
    FrameValues values;
    values.v[kStyleFrameWidth] = c.width;
    values.v[kStyleFrameKind] = c.kind;
    RECT r = {left, top, left + c.w, top + c.h};
    // PaintFrame updates r through the pointer. The checks below compare the result with
    // FrameInset.
    PaintFrame(canvas.GetDC(), &r, values.v, kOutside);

    Picture expected(canvas.GetWidth(), canvas.GetHeight(), kBack);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        expected.at(left + x, top + y) = FramePixel(c.kind, c.width, 100, kLine, c.w, c.h, x, y);
    const std::string name = "frame-kind" + std::to_string(c.kind) + "-w" + std::to_string(c.width) +
                             "-" + std::to_string(c.w) + "x" + std::to_string(c.h);
    EXPECT_TRUE(SamePicture(ReadCanvas(canvas), expected, name));
    const RECT inset = FrameInset(c.kind, c.width);
    EXPECT_EQ(r.left, left + inset.left) << name;
    EXPECT_EQ(r.top, top + inset.top) << name;
    EXPECT_EQ(r.right, left + c.w - inset.right) << name;
    EXPECT_EQ(r.bottom, top + c.h - inset.bottom) << name;
  }
}

TEST(Frame, LineColourAndKindByte) {
  // A line colour above 0xFFFFFF stands for the text colour; only the kind's low byte counts.
  TmyBitmap32 canvas(12, 10);
  FillCanvas(canvas, kBack);
  FrameValues values;
  values.v[kStyleFrameWidth] = 2;
  values.v[kStyleFrameKind] = 0x100 | kFrameLine;
  values.v[kStyleLineColour] = kLineColourFromText;
  values.v[kStyleText] = 0x00A0B0;
  RECT r = {0, 0, 12, 10};
  PaintFrame(canvas.GetDC(), &r, values.v, kOutside);
  Picture expected(12, 10, kBack);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x) expected.at(x, y) = FramePixel(kFrameLine, 2, 100, 0x00A0B0, 12, 10, x, y);
  EXPECT_TRUE(SamePicture(ReadCanvas(canvas), expected, "frame-line-from-text"));
}

// For each case the canvas must stay kBack and the rectangle must come back unchanged. Examples
// are left 1 with width 4 reaching right 5, and a zero width.
TEST(Frame, NothingDrawnWhereTheFrameDoesNotFit) {
  struct Case {
    int kind, width;
    RECT rect;
  } cases[] = {
      {kFrameSunken, 0, {1, 1, 10, 10}},  // no width
      {kFrameSunken, 4, {1, 1, 5, 10}},   // left + width reaches right
      {kFrameSunken, 4, {1, 1, 10, 5}},   // top + width reaches bottom
      {kFrameNone, 2, {1, 1, 10, 10}},
      {15, 2, {1, 1, 10, 10}},  // no such kind
  };
  for (const auto& c : cases) {
    TmyBitmap32 canvas(12, 12);
    FillCanvas(canvas, kBack);
    FrameValues values;
    values.v[kStyleFrameWidth] = c.width;
    values.v[kStyleFrameKind] = c.kind;
    RECT r = c.rect;
    PaintFrame(canvas.GetDC(), &r, values.v, kOutside);
    EXPECT_TRUE(SamePicture(ReadCanvas(canvas), Picture(12, 12, kBack), "frame-none"));
    EXPECT_TRUE(EqualRect(&r, &c.rect)) << c.kind << "/" << c.width;
  }
}

TEST(Frame, RoundFrameStaysInsideWithLightAndDarkOutlines) {
  TmyBitmap32 canvas(24, 20);
  FillCanvas(canvas, kBack);
  FrameValues values;
  values.v[kStyleFrameWidth] = 3;
  values.v[kStyleFrameKind] = kFrameRound;
  RECT r = {2, 2, 22, 18};
  PaintFrame(canvas.GetDC(), &r, values.v, kOutside);
  // The round kind leaves the rectangle where it was. Only left and bottom are checked here.
  EXPECT_EQ(r.left, 2);
  EXPECT_EQ(r.bottom, 18);
  const Picture p = ReadCanvas(canvas);
  // The same factor the model uses for one ring step at width 3 and shade 100.
  const COLORREF light = ShadeColourByFactor(kFace, 100 / (3 * 255.0));
  const COLORREF dark = ShadeColourByFactor(kFace, -100 / (3 * 255.0));
  EXPECT_EQ(p.at(12, 2), light);   // top edge
  // Row 17 and column 21 are the last row and column inside r = (2, 2, 22, 18).
  EXPECT_EQ(p.at(12, 17), dark);   // bottom edge of the shifted outline
  EXPECT_EQ(p.at(21, 10), dark);   // right edge of the shifted outline
  EXPECT_EQ(p.at(2, 2), kBack);    // rounded corner
  EXPECT_EQ(p.at(12, 10), kBack);  // inside untouched
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 24; ++x)
      if (x < 2 || y < 2 || x >= 22 || y >= 18) {
        ASSERT_EQ(p.at(x, y), kBack) << x << "," << y;
      }
}

// ---- Glyph model -------------------------------------------------------------------------------

// Whether pixel (X, Y) of the a x a square belongs to the glyph.
bool GlyphPixel(int kind, int a, int X, int Y) {
  // Anything outside the a x a square is never part of the glyph.
  if (X < 0 || Y < 0 || X >= a || Y >= a) return false;
  const int h = a / 2;
  auto inRun = [](int v, int from, int to) { return v >= from && v < to; };
  // Triangle of `rows` runs, run j inset by j*num/den at both ends of a `length` span.
  auto tri = [&](int j, int along, int rows, int length, int num, int den) {
    // Run j spans from j*num/den up to, but not including, length - j*num/den. With 1/2 and a=7,
    // rows 0 and 1 cover X 0..6, rows 2 and 3 cover 1..5, rows 4 and 5 cover 2..4, and row 6
    // covers 3.
    return j >= 0 && j < rows && inRun(along, j * num / den, length - j * num / den);
  };
  // base is the largest odd number no greater than a, and height is the depth of a triangle that
  // narrows by one at each end per run. For a=8: base 7, height 4, along offset 2 and across
  // offset 0, which centres the triangle.
  const int base = (a & 1) ? a : a - 1, height = base / 2 + 1;
  const int alongOff = (a - height) / 2, acrossOff = (a - base) / 2;
  switch (kind) {
    case kGlyphDown: return tri(Y, X, a, a, 1, 2);
    case kGlyphUp: return tri(a - 1 - Y, X, a, a, 1, 2);
    case kGlyphLeft: return tri(a - 1 - X, Y, a, a, 1, 2);
    case kGlyphRight: return tri(X, Y, a, a, 1, 2);
    case kGlyphBar: return Y < a / 3;
    case kGlyphCross: return X == Y || X == a - 1 - Y;
    case kGlyphSquare: return true;
    // Two h-wide triangles sit side by side, with X % h giving the run. For odd a the last column
    // is empty: with a=7 and h=3 only columns 0..5 are inked.
    case kGlyphFastForward: return X < 2 * h && tri(X % h, Y, h, a, 1, 1);
    case kGlyphFastBackward: return X < 2 * h && tri(h - 1 - X % h, Y, h, a, 1, 1);
    // Two bars, each a/3+1 wide, against the left and right edges. With a=7 they cover X 0..2 and
    // 4..6, leaving one blank column.
    case kGlyphPause: return X < a / 3 + 1 || X >= a - (a / 3 + 1);
    case kGlyphUpDown: {
      // Both halves are shifted right by a/4. The test expects DrawGlyph to move origin.x by that
      // same amount for this kind only.
      const int x = X - a / 4;
      return Y < h ? tri(h - 1 - Y, x, h, h, 1, 2) : tri(Y - h, x, h, h, 1, 2);
    }
    // The triangle starts at column a/4 and is h runs deep, narrowing by one at each end per
    // column.
    case kGlyphNarrowRight: return tri(X - a / 4, Y, h, a, 1, 1);
    case kGlyphPolyRight: return tri(X - alongOff, Y - acrossOff, height, base, 1, 1);
    case kGlyphPolyLeft: return tri(height - 1 - (X - alongOff), Y - acrossOff, height, base, 1, 1);
    case kGlyphPolyUp: return tri(height - 1 - (Y - alongOff), X - acrossOff, height, base, 1, 1);
    case kGlyphPolyDown: return tri(Y - alongOff, X - acrossOff, height, base, 1, 1);
  }
  return false;
}

TEST(Glyph, KindsMatchTheModel) {
  const COLORREF ink = 0x2040F0;
  // Sizes 7, 8 and 11 cover both odd and even a, which changes base, height and the halves.
  for (int kind : {1, 2, 3, 4, 5, 6, 8, 10, 11, 12, 14, 15, 16, 17, 18, 19})
    for (int a : {7, 8, 11}) {
      TmyBitmap32 canvas(a + 8, a + 6);
      FillCanvas(canvas, kBack);
      POINT origin = {3, 2};
      DrawGlyph(canvas.GetDC(), &origin, a, kind, ink);
      Picture expected(canvas.GetWidth(), canvas.GetHeight(), kBack);
      for (int y = 0; y < a; ++y)
        for (int x = 0; x < a; ++x)
          if (GlyphPixel(kind, a, x, y)) expected.at(3 + x, 2 + y) = ink;
      EXPECT_TRUE(SamePicture(ReadCanvas(canvas), expected,
                              "glyph-" + std::to_string(kind) + "-" + std::to_string(a)));
      // Every kind except up-down must leave the origin where it was.
      EXPECT_EQ(origin.x, kind == kGlyphUpDown ? 3 + a / 4 : 3) << kind;
    }
}

TEST(Glyph, CircleAndNothingCases) {
  TmyBitmap32 canvas(20, 20);
  FillCanvas(canvas, kBack);
  POINT origin = {2, 2};
  // Size 11 is expected to give a circle 10 pixels across, so every pixel outside (2..11, 2..11)
  // must stay kBack.
  DrawGlyph(canvas.GetDC(), &origin, 11, kGlyphCircle, 0x0000FF);  // diameter 10
  Picture p = ReadCanvas(canvas);
  EXPECT_EQ(p.at(7, 7), 0x0000FFu);
  for (auto corner : {std::make_pair(2, 2), std::make_pair(11, 2), std::make_pair(2, 11)})
    EXPECT_EQ(p.at(corner.first, corner.second), kBack);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x)
      if (x < 2 || y < 2 || x >= 12 || y >= 12) {
        ASSERT_EQ(p.at(x, y), kBack) << x << "," << y;
      }

  TmyBitmap32 blank(20, 20);
  FillCanvas(blank, kBack);
  // A zero or negative size, and kinds 7, 13 and 20, which KindsMatchTheModel leaves out, must
  // draw nothing.
  const std::pair<int, int> nothing[] = {{kGlyphSquare, 0}, {kGlyphSquare, -3}, {7, 8}, {13, 8}, {20, 8}};
  for (auto c : nothing) {
    POINT o = {2, 2};
    DrawGlyph(blank.GetDC(), &o, c.second, c.first, 0xFFFFFF);
  }
  EXPECT_TRUE(SamePicture(ReadCanvas(blank), Picture(20, 20, kBack), "glyph-nothing"));
}

// ---- Text --------------------------------------------------------------------------------------

using PixelSet = std::set<std::pair<int, int>>;

PixelSet PixelsOf(const Picture& p, COLORREF colour) {
  // Only exact colour matches are collected, which works because the font is created without
  // antialiasing.
  PixelSet s;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (p.at(x, y) == colour) s.insert({x, y});
  return s;
}

RECT Bounds(const PixelSet& s) {
  // The result is half-open. An empty set leaves it inverted, with left and top at 1<<20 and right
  // and bottom at -1.
  RECT r = {1 << 20, 1 << 20, -1, -1};
  for (auto& p : s) {
    r.left = std::min<LONG>(r.left, p.first);
    r.top = std::min<LONG>(r.top, p.second);
    r.right = std::max<LONG>(r.right, p.first + 1);
    r.bottom = std::max<LONG>(r.bottom, p.second + 1);
  }
  return r;
}

// Each test gets a fresh 16-pixel bold Tahoma font without antialiasing. Text pixels are therefore
// exactly the text colour, and TearDown deletes the font.
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    font_ = MakeFont(-16, "Tahoma", true, false, false, false, 0, DEFAULT_CHARSET,
                     NONANTIALIASED_QUALITY);
    ASSERT_NE(font_, nullptr);
  }
  void TearDown() override { DeleteObject(font_); }

  // Draws with the given text colour, background and shadow value onto a canvas of the text
  // background; the picture comes back.
  Picture Draw(COLORREF text, COLORREF back, int32_t shadow, bool wide, uint32_t flags = 0x11,
               const RECT* clip = nullptr) {
    // The canvas is filled with the background colour, so in the picture that comes back only text
    // and shadow differ from it.
    TmyBitmap32 canvas(120, 40);
    FillCanvas(canvas, back);
    FrameValues values;
    values.v[kStyleText] = int32_t(text);
    values.v[kStyleTextBack] = int32_t(back);
    values.v[kStyleTextShadow] = shadow;
    RECT r = {4, 4, 116, 36};
    // The wide path draws at (4, 4) and honours the clip. The other path draws into (4, 4, 116,
    // 36) with the given alignment flags.
    if (wide)
      TextOutShadowed(canvas.GetDC(), 4, 4, L"Wave 7", font_, values.v, clip);
    else
      DrawTextInRect(canvas.GetDC(), &r, "Wave 7", font_, flags, values.v);
    return ReadCanvas(canvas);
  }

  // The shadow lies at (1, 1) and (2, 2) from the text, and the text itself is the same as
  // without a shadow.
  void ExpectShadowOf(const Picture& plain, const Picture& shadowed, COLORREF text,
                      COLORREF shadow, const char* what) {
    const PixelSet t = PixelsOf(shadowed, text), s = PixelsOf(shadowed, shadow);
    EXPECT_EQ(t, PixelsOf(plain, text)) << what;
    ASSERT_FALSE(s.empty()) << what;
    // Each text pixel must have text or shadow at both +1,+1 and +2,+2, so the shadow is two
    // pixels deep along the diagonal.
    for (auto& p : t) {
      for (int k = 1; k <= 2; ++k) {
        auto q = std::make_pair(p.first + k, p.second + k);
        EXPECT_TRUE(t.count(q) || s.count(q)) << what << " no shadow under " << p.first << "," << p.second;
      }
    }
    // The reverse check: each shadow pixel must lie one or two pixels down and right of a text
    // pixel.
    for (auto& p : s)
      EXPECT_TRUE(t.count({p.first - 1, p.second - 1}) || t.count({p.first - 2, p.second - 2}))
          << what << " stray shadow at " << p.first << "," << p.second;
    // The shadow's box extends exactly 2 pixels beyond the text at the right and bottom.
    const RECT tb = Bounds(t), sb = Bounds(s);
    EXPECT_EQ(sb.right, tb.right + 2) << what;
    EXPECT_EQ(sb.bottom, tb.bottom + 2) << what;
    // Every pixel is text, shadow or the background.
    EXPECT_EQ(t.size() + s.size() + PixelsOf(shadowed, COLORREF(shadowed.at(0, 0))).size(),
              size_t(shadowed.width * shadowed.height))
        << what;
  }

  HFONT font_ = nullptr;
};

TEST_F(TextTest, ShadowFollowsTheText) {
  struct Case {
    const char* what;
    COLORREF text, back;
    int32_t shadow;
    COLORREF expected;
  } cases[] = {
      {"automatic, light text on dark", 0xF0F0F0, 0x604020, kTextShadowAuto, ShadeColour(0x604020, -128)},
      {"automatic, dark text on light", 0x101010, 0xC0D0E0, kTextShadowAuto, ShadeColour(0xC0D0E0, -32)},
      {"explicit lighter", 0x000000, 0x404040, 0x60, ShadeColour(0x404040, 0x60)},
      {"explicit darker (low byte, signed)", 0xFFFFFF, 0x808080, int32_t(0xFFFFFFC0), ShadeColour(0x808080, -64)},
  };
  for (const auto& c : cases)
    for (bool wide : {false, true}) {
      const Picture plain = Draw(c.text, c.back, 0, wide);
      ASSERT_FALSE(PixelsOf(plain, c.text).empty()) << c.what;
      // With shadow value 0 the plain picture must contain only the text and background colours.
      EXPECT_EQ(PixelsOf(plain, c.text).size() + PixelsOf(plain, c.back).size(),
                size_t(plain.width * plain.height))
          << "no shadow pixels without a shadow value";
      ExpectShadowOf(plain, Draw(c.text, c.back, c.shadow, wide), c.text, c.expected,
                     wide ? c.what : c.what);
    }
}

TEST_F(TextTest, PlacementInTheRectangle) {
  const COLORREF text = 0xFFFFFF, back = 0x000000;
  // Each placement draws the same white text on black, and the ink bounds are compared.
  const RECT left = Bounds(PixelsOf(Draw(text, back, 0, false, kAlignLeft | kAlignTop), text));
  const RECT right = Bounds(PixelsOf(Draw(text, back, 0, false, kAlignRight | kAlignBottom), text));
  const RECT centre = Bounds(PixelsOf(Draw(text, back, 0, false, kAlignCentre | kAlignMiddle), text));
  // The rectangle is (4, 4, 116, 36); the ink is the measured box less the glyphs' bearings.
  EXPECT_GE(left.left, 4);
  // The tolerances of a few pixels allow for the glyphs' bearings, which keep the ink inside the
  // measured box.
  EXPECT_LE(left.left, 7);
  EXPECT_GE(left.top, 4);
  EXPECT_LE(right.right, 116);
  EXPECT_GE(right.right, 113);
  EXPECT_LE(right.bottom, 36);
  EXPECT_GT(right.top, left.top);
  EXPECT_EQ(right.right - right.left, left.right - left.left);  // the same text, moved
  EXPECT_NEAR(double(centre.left - 4), double(116 - centre.right), 3.0);
  EXPECT_NEAR(double(centre.top - 4), double(36 - centre.bottom), 4.0);
}

TEST_F(TextTest, LongTextStopsAtTheRectangle) {
  TmyBitmap32 canvas(120, 40);
  FillCanvas(canvas, 0);
  FrameValues values;
  values.v[kStyleText] = 0xFFFFFF;
  values.v[kStyleTextShadow] = 0;
  // The rectangle is 40 pixels wide and much narrower than the caption. The ink must stay inside
  // it and still reach more than 20 pixels in.
  const RECT narrow = {10, 4, 50, 36};
  DrawTextInRect(canvas.GetDC(), &narrow, "A long caption that cannot fit", font_, kAlignLeft | kAlignTop,
                 values.v);
  const RECT ink = Bounds(PixelsOf(ReadCanvas(canvas), 0xFFFFFF));
  EXPECT_GE(ink.left, narrow.left);
  EXPECT_LE(ink.right, narrow.right);
  EXPECT_GT(ink.right, narrow.left + 20);  // cut with an ellipsis, not dropped
}

TEST_F(TextTest, ClippedOutputStaysInTheClip) {
  const RECT clip = {0, 0, 30, 40};
  // The unclipped draw first proves that the ink goes past x = 30. Otherwise the clipped check
  // below would prove nothing.
  const RECT all = Bounds(PixelsOf(Draw(0xFFFFFF, 0, 0x40, true), 0xFFFFFF));
  ASSERT_GT(all.right, 30);
  const Picture clipped = Draw(0xFFFFFF, 0, 0x40, true, 0, &clip);
  for (int y = 0; y < clipped.height; ++y)
    for (int x = 30; x < clipped.width; ++x) ASSERT_EQ(clipped.at(x, y), 0u) << x << "," << y;
  EXPECT_FALSE(PixelsOf(clipped, 0xFFFFFF).empty());
}

TEST(Fill, RectangleAndRegionInTheColour) {
  TmyBitmap32 canvas(10, 8);
  FillCanvas(canvas, kBack);
  HDC dc = canvas.GetDC();
  // A brush colour unlike both fill colours, so the check after the fills can tell whether the
  // fills left it changed.
  SetDCBrushColor(dc, 0x111111);
  RECT r = {1, 2, 4, 6};
  FillRectColour(dc, &r, 0x00FF00);
  HRGN region = CreateRectRgn(6, 1, 9, 3);
  FillRgnColour(dc, 0xFF0000, region);
  DeleteObject(region);
  EXPECT_EQ(GetDCBrushColor(dc), 0x111111u);  // the DC's brush colour is restored
  Picture expected(10, 8, kBack);
  for (int y = 2; y < 6; ++y)
    for (int x = 1; x < 4; ++x) expected.at(x, y) = 0x00FF00;
  for (int y = 1; y < 3; ++y)
    for (int x = 6; x < 9; ++x) expected.at(x, y) = 0xFF0000;
  EXPECT_TRUE(SamePicture(ReadCanvas(canvas), expected, "fills"));
}

TEST(RegionTrace, ListsTheRectangles) {
  TmyBitmap32 object(1, 1);  // bitmaps always trace to the debugger
  DebugCapture capture;
  HRGN region = CreateRectRgn(0, 0, 10, 5);
  HRGN second = CreateRectRgn(20, 10, 30, 15);
  CombineRgn(region, region, second, RGN_OR);
  TraceRegion(&object, "dirty", region);
  // second is emptied after being merged into region and is then traced as an empty region.
  SetRectRgn(second, 0, 0, 0, 0);
  TraceRegion(&object, "clean", second);
  DeleteObject(region);
  DeleteObject(second);
  // The trace is expected to give the bounding box first and then each rectangle of the region.
  EXPECT_TRUE(capture.Contains("dirty: (0,0,30,15) [0,0,10,5] [20,10,30,15]"));
  EXPECT_TRUE(capture.Contains("clean: empty region"));
}

}  // namespace
